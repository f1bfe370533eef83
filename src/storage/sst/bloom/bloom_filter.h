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
    bool contains(std::string_view key16) const;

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
    std::vector<Block> blocks_;
    uint64_t key_count_ = 0;
    uint8_t bits_per_key_ = 0;
};

}  // namespace korvel
