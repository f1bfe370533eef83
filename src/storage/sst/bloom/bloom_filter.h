// BloomFilter: the split-block bloom filter of a table's keys and its side-car object. A lookup
// that the filter rules out skips the table without reading it. Blocks are 32 bytes of eight
// 32-bit words; keys are 16 bytes hashed with XXH3-64.
//
// Side-car object (little-endian), 36 + 32 * n bytes:
//   0 "QXBLOOM\0" | 8 format_major = 1 | 9..12 zero | 12 bits_per_key | 13..16 zero
//   16 block_count u32 | 20 key_count u64 | 28 blocks | XXH3-64 of everything before it
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel {

class BloomFilter {
public:
    using Block = std::array<uint32_t, 8>;

    static constexpr std::string_view kMagic{"QXBLOOM\0", 8};
    static constexpr uint8_t kFormatMajor = 1;
    static constexpr size_t kHeaderBytes = 28;
    static constexpr size_t kTrailerBytes = 8;

    // An empty filter with max(expected_keys, 1) * bits_per_key bits (0 bits per key counts
    // as 1), in blocks of 256 bits, at least one.
    static BloomFilter with_capacity(uint64_t expected_keys, uint8_t bits_per_key);

    // Sets the key's eight bits and counts it (the count saturates).
    void insert(std::string_view key16);
    // False only when the key was never inserted. A filter without blocks answers true.
    bool contains(std::string_view key16) const { return contains_hash(key_hash(key16)); }

    // Every filter places a key by the same hash, so one hash serves a key's tests against the
    // filters of many tables.
    static uint64_t key_hash(std::string_view key16);
    // contains() of the key whose key_hash is `h`.
    bool contains_hash(uint64_t h) const { return admits(blocks_.data(), blocks_.size(), h); }
    // The same test over `count` blocks held elsewhere (a filter's blocks()); true when there are
    // none.
    static bool admits(const Block* blocks, size_t count, uint64_t h) {
        if (count == 0) return true;
        const Block& block = blocks[block_index(h, count)];
        const uint32_t x = static_cast<uint32_t>(h);
        for (int i = 0; i < 8; ++i)
            if ((block[i] & bit_of(x, i)) == 0) return false;
        return true;
    }
    // The block of `count` that a key of hash `h` lies in: the upper 32 bits scaled onto them.
    static size_t block_index(uint64_t h, size_t count) {
        return static_cast<size_t>(((h >> 32) * static_cast<uint64_t>(count)) >> 32);
    }

    std::string encode() const;
    // Checks size, magic, version, length and trailer; failures are corrupted-object errors
    // for `label`.
    static StorageResult<BloomFilter> decode(const std::string& label, std::string_view bytes);

    const std::vector<Block>& blocks() const { return blocks_; }
    uint64_t key_count() const { return key_count_; }
    uint8_t bits_per_key() const { return bits_per_key_; }
    uint32_t block_count() const { return static_cast<uint32_t>(blocks_.size()); }
    size_t encoded_size() const { return kHeaderBytes + 32 * blocks_.size() + kTrailerBytes; }

private:
    // The salts of the split-block bloom filter; salt i picks the bit of word i.
    static constexpr uint32_t kSalt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                          0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};
    static uint32_t bit_of(uint32_t x, int word) { return 1U << ((x * kSalt[word]) >> 27); }

    std::vector<Block> blocks_;
    uint64_t key_count_ = 0;
    uint8_t bits_per_key_ = 0;
};

}  // namespace korvel
