/*
 * Sizes, fills and serializes a split-block bloom filter. An insert hashes the key once: the upper
 * half of the hash picks a block and the lower half sets one bit in each of its eight words, which
 * is what the lookup in the header tests. Encoding and decoding mirror each other field by field,
 * so a layout change has to be made in both.
 */
#include "storage/sst/bloom/bloom_filter.h"

#include <cstring>
#include <limits>

#include "core/hash.h"
#include "core/little_endian.h"

namespace korvel {

uint64_t BloomFilter::key_hash(std::string_view key16) { return xxh3_64(key16); }

BloomFilter BloomFilter::with_capacity(uint64_t expected_keys, uint8_t bits_per_key) {
    uint64_t b = bits_per_key == 0 ? 1 : bits_per_key;
    uint64_t keys = expected_keys == 0 ? 1 : expected_keys;
    uint64_t total = keys > std::numeric_limits<uint64_t>::max() / b
                         ? std::numeric_limits<uint64_t>::max()
                         : keys * b;
    // Rounds up by the remainder, since adding 255 first would wrap for a saturated total. 1000
    // keys at 10 bits give 10000 bits, which is 39 full blocks and 16 bits over, so 40 blocks.
    uint64_t n = total <= 256 ? 1 : total / 256 + (total % 256 != 0);
    BloomFilter f;
    f.blocks_.assign(static_cast<size_t>(n), Block{});
    f.bits_per_key_ = bits_per_key;
    return f;
}

void BloomFilter::insert(std::string_view key16) {
    // Without blocks only the count moves; lookups on such a filter answer true anyway.
    if (!blocks_.empty()) {
        uint64_t h = key_hash(key16);
        Block& block = blocks_[block_index(h, blocks_.size())];
        uint32_t x = static_cast<uint32_t>(h);
        for (int i = 0; i < 8; ++i) block[i] |= bit_of(x, i);
    }
    if (key_count_ != std::numeric_limits<uint64_t>::max()) ++key_count_;
}

std::string BloomFilter::encode() const {
    std::string out;
    out.reserve(encoded_size());
    out.append(kMagic);
    out.push_back(static_cast<char>(kFormatMajor));
    out.append(3, '\0');
    out.push_back(static_cast<char>(bits_per_key_));
    out.append(3, '\0');
    le::append_u32(out, block_count());
    le::append_u64(out, key_count_);
    for (const Block& block : blocks_)
        for (uint32_t w : block) le::append_u32(out, w);
    // The hash is computed as an argument, before the call appends to `out`, so the trailer covers
    // exactly the bytes ahead of it.
    le::append_u64(out, xxh3_64(out));
    return out;
}

StorageResult<BloomFilter> BloomFilter::decode(const std::string& label, std::string_view bytes) {
    auto corrupt = [&](std::string detail) { return err(StorageError::corrupted(label, std::move(detail))); };
    if (bytes.size() < kHeaderBytes + kTrailerBytes)
        return corrupt("bloom body too small (" + std::to_string(bytes.size()) + " bytes)");
    if (bytes.substr(0, 8) != kMagic) return corrupt("bloom magic mismatch");
    uint8_t major = static_cast<uint8_t>(bytes[8]);
    if (major != kFormatMajor)
        return corrupt("unsupported bloom format_major=" + std::to_string(major));
    uint64_t n = le::load_u32(bytes.data() + 16);
    uint64_t expected = kHeaderBytes + 32 * n + kTrailerBytes;  // n < 2^32: no overflow
    if (bytes.size() != expected)
        return corrupt("bloom size mismatch: expected " + std::to_string(expected) + ", got " +
                       std::to_string(bytes.size()));
    size_t body = bytes.size() - kTrailerBytes;
    if (le::load_u64(bytes.data() + body) != xxh3_64(bytes.substr(0, body)))
        return corrupt("bloom trailer xxhash mismatch");
    BloomFilter f;
    f.bits_per_key_ = static_cast<uint8_t>(bytes[12]);
    f.key_count_ = le::load_u64(bytes.data() + 20);
    // The count was matched against the real size above, so a damaged one cannot cause a huge
    // allocation: n = 2 needs exactly 100 bytes.
    f.blocks_.resize(static_cast<size_t>(n));
    for (size_t b = 0; b < n; ++b)
        for (size_t w = 0; w < 8; ++w) f.blocks_[b][w] = le::load_u32(bytes.data() + kHeaderBytes + 32 * b + 4 * w);
    return f;
}

}  // namespace korvel
