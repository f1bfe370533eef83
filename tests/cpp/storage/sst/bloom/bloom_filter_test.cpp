/*
 * Pins down how BloomFilter is sized, where a key's bits land, and the exact bytes of its encoded
 * form. An encoded filter is a 28-byte header, 32 bytes for each block and an 8-byte xxh3 hash of
 * all that precedes it. Tests that alter bytes either leave that hash stale, to see which check
 * answers first, or recompute it to get past it.
 */
#include "storage/sst/bloom/bloom_filter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "core/hash.h"

namespace korvel {
namespace {

// Writes n big-endian into the last 8 of 16 bytes: key(1) is fifteen zero bytes and then 1.
std::string key(uint64_t n) {
    std::string k(16, '\0');
    for (int i = 0; i < 8; ++i) k[15 - i] = static_cast<char>(n >> (8 * i));
    return k;
}

TEST(BloomFilter, SizingTable) {
    struct Case { uint64_t keys; uint8_t bits; uint32_t blocks; };
    // Blocks are keys times bits over 256, rounded up and at least 1: 25 * 10 = 250 fits one, 260
    // needs two, 10000 needs 40. Zero bits is sized as one bit per key (1000 / 256 gives 4), yet
    // bits_per_key still reports 0.
    for (Case c : {Case{0, 10, 1}, Case{25, 10, 1}, Case{26, 10, 2}, Case{1000, 0, 4},
                   Case{10, 10, 1}, Case{1000, 10, 40}, Case{1, 255, 1}}) {
        BloomFilter f = BloomFilter::with_capacity(c.keys, c.bits);
        EXPECT_EQ(f.block_count(), c.blocks) << c.keys << " keys, " << int(c.bits) << " bits";
        EXPECT_EQ(f.encode().size(), 36 + 32 * size_t{c.blocks});
        EXPECT_EQ(f.bits_per_key(), c.bits);
    }
}

TEST(BloomFilter, KeyPlacementFollowsTheSplitBlockLayout) {
    // The eight bits of a key land in one block: block from the high hash half, one bit per
    // word from the low half times the word's salt.
    const uint32_t salt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                              0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};
    BloomFilter f = BloomFilter::with_capacity(100, 10);  // 4 blocks
    ASSERT_EQ(f.block_count(), 4u);
    std::string k = key(0x0123456789abcdefULL);
    f.insert(k);
    uint64_t h = xxh3_64(k);
    // Scales the high half to 0..3 without a modulo: a high half of 0x80000000 gives block 2.
    size_t block = static_cast<size_t>(((h >> 32) * 4) >> 32);
    for (size_t b = 0; b < 4; ++b)
        for (int w = 0; w < 8; ++w) {
            // The product wraps at 32 bits, and its top five bits choose a bit from 0 to 31. Every
            // other block must stay zero.
            uint32_t want = b == block ? 1U << ((static_cast<uint32_t>(h) * salt[w]) >> 27) : 0;
            EXPECT_EQ(f.blocks()[b][w], want) << "block " << b << " word " << w;
        }
}

TEST(BloomFilter, InsertedKeysAreContainedAndCounted) {
    BloomFilter f = BloomFilter::with_capacity(1000, 10);
    for (uint64_t i = 0; i < 1000; ++i) f.insert(key(i * 7919));
    f.insert(key(0));  // a repeat counts again
    EXPECT_EQ(f.key_count(), 1001u);
    for (uint64_t i = 0; i < 1000; ++i) EXPECT_TRUE(f.contains(key(i * 7919)));
    int false_positives = 0;
    // The largest inserted number is 999 * 7919 = 7911081, far below 2^40, so each hit here is a
    // false positive.
    for (uint64_t i = 0; i < 10000; ++i) false_positives += f.contains(key((1ULL << 40) + i));
    EXPECT_LT(false_positives, 500);  // ~1% expected at 10 bits per key
}

TEST(BloomFilter, EncodeDecodeRoundTripAndLayout) {
    // 26 keys need two blocks, so the size is 28 + 64 + 8 = 100 and the hash starts at 92.
    BloomFilter f = BloomFilter::with_capacity(26, 10);
    for (uint64_t i = 0; i < 26; ++i) f.insert(key(i));
    std::string bytes = f.encode();
    ASSERT_EQ(bytes.size(), 100u);
    // The length is passed because the magic ends in a zero byte, which a plain literal comparison
    // would drop.
    EXPECT_EQ(bytes.substr(0, 8), std::string("QXBLOOM\0", 8));
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[12], 10);
    uint32_t n;
    std::memcpy(&n, bytes.data() + 16, 4);
    EXPECT_EQ(n, 2u);
    uint64_t trailer;
    std::memcpy(&trailer, bytes.data() + 92, 8);
    EXPECT_EQ(trailer, xxh3_64(std::string_view(bytes).substr(0, 92)));

    auto back = BloomFilter::decode("b", bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->blocks(), f.blocks());
    EXPECT_EQ(back->key_count(), 26u);
    EXPECT_EQ(back->bits_per_key(), 10);
    EXPECT_EQ(back->encode(), bytes);
}

TEST(BloomFilter, EmptyOneBlockFilterGolden) {
    std::string bytes = BloomFilter::with_capacity(0, 10).encode();
    // Given as 20 bytes for the same reason: zero bytes inside the header would otherwise end the
    // string.
    std::string want("QXBLOOM\0\x01\0\0\0\x0a\0\0\0\x01\0\0\0", 20);
    want.append(8, '\0');   // key_count
    want.append(32, '\0');  // one zero block
    ASSERT_EQ(bytes.substr(0, 60), want);
    ASSERT_EQ(bytes.size(), 68u);
}

TEST(BloomFilter, DecodeRefusals) {
    std::string good = BloomFilter::with_capacity(10, 10).encode();
    auto detail = [](std::string_view b) {
        auto r = BloomFilter::decode("sst/level0/x.bloom", b);
        EXPECT_FALSE(r.ok());
        if (r.ok()) return std::string();
        auto* c = r.error().get_if<storage_error::Corrupted>();
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c->path, "sst/level0/x.bloom");
        return c->detail;
    };
    // 36 bytes, header and hash without blocks, is the least a body can have.
    EXPECT_EQ(detail(good.substr(0, 35)), "bloom body too small (35 bytes)");
    std::string m = good;
    m[3] = 'x';
    // The hash is stale here too, so this message shows that the magic is checked before it. The
    // same goes for the version and the size below.
    EXPECT_EQ(detail(m), "bloom magic mismatch");
    m = good;
    m[8] = 2;
    EXPECT_EQ(detail(m), "unsupported bloom format_major=2");
    EXPECT_EQ(detail(good.substr(0, good.size() - 1)), "bloom size mismatch: expected 68, got 67");
    m = good;
    m[16] = 2;  // two blocks declared, one present
    EXPECT_EQ(detail(m), "bloom size mismatch: expected 100, got 68");
    // One offset each in bits per key, key count, first block byte and last block byte (28 + 32 -
    // 1 = 59). None of these changes the expected size, so only the hash can catch them.
    for (size_t at : {12u, 20u, 28u, 59u}) {
        m = good;
        m[at] ^= 0x40;
        EXPECT_EQ(detail(m), "bloom trailer xxhash mismatch") << at;
    }
}

TEST(BloomFilter, ReservedHeaderBytesAreNotInspected) {
    std::string bytes = BloomFilter::with_capacity(10, 10).encode();
    for (size_t at : {9u, 10u, 11u, 13u, 14u, 15u}) bytes[at] = 0x5a;
    // The old hash is cut off and a new one made, or the changed bytes would be refused as damage.
    std::string body = bytes.substr(0, bytes.size() - 8);
    uint64_t h = xxh3_64(body);
    body.append(reinterpret_cast<const char*>(&h), 8);
    EXPECT_TRUE(BloomFilter::decode("b", body).ok());
}

TEST(BloomFilter, ZeroBlockSideCarDecodesAndAnswersTrue) {
    std::string body("QXBLOOM\0\x01\0\0\0\x0a\0\0\0", 16);
    // Block count and key count, both zero.
    body.append(12, '\0');
    uint64_t h = xxh3_64(body);
    body.append(reinterpret_cast<const char*>(&h), 8);
    auto f = BloomFilter::decode("b", body);
    ASSERT_TRUE(f.ok()) << f.error().message();
    // With no blocks to consult the filter cannot rule a key out, so it must answer true.
    EXPECT_TRUE(f->contains(key(1)));
}

}  // namespace
}  // namespace korvel
