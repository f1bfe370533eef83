/*
 * Checks a HyperLogLog sketch: which register a hash updates and with what rank, the encoded
 * bytes, the refusal of malformed input, and merging and estimating. With precision p the top p
 * bits of the hash choose the register, and the rank is one more than the number of leading zeros
 * in the remaining 64 - p bits.
 */
#include "storage/sst/hll/hll_sketch.h"

#include <gtest/gtest.h>

#include "core/hash.h"

namespace korvel {
namespace {

TEST(HllSketch, EncodingGolden) {
    HllSketch s(10);
    s.add_hash(uint64_t{1} << 63);  // bucket 512, rank 55
    std::string bytes = s.encode();
    ASSERT_EQ(bytes.size(), 1032u);
    // Four bytes of magic, version 1, precision 10 and two reserved zeros. The explicit length
    // keeps the zeros in the string.
    EXPECT_EQ(bytes.substr(0, 8), std::string("HLL+\x01\x0a\0\0", 8));
    for (size_t i = 0; i < 1024; ++i) EXPECT_EQ(uint8_t(bytes[8 + i]), i == 512 ? 55 : 0) << i;
}

TEST(HllSketch, RegisterUpdateTable) {
    struct Case { uint64_t hash; size_t bucket; uint8_t rank; };
    // At precision 10, 54 bits remain. Bit 53 is the first of them (rank 1), hash 1 has 53 zeros
    // before its bit (rank 54), and no set bit at all gives the maximum, 55.
    for (Case c : {Case{uint64_t{1} << 53, 0, 1}, Case{uint64_t{1} << 52, 0, 2},
                   Case{uint64_t{1} << 63, 512, 55}, Case{0, 0, 55},
                   Case{0xFFC0000000000000ULL, 1023, 55}, Case{1, 0, 54}}) {
        HllSketch s(10);
        s.add_hash(c.hash);
        EXPECT_EQ(s.registers()[c.bucket], c.rank) << std::hex << c.hash;
        s.add_hash(c.hash);  // the same value again changes nothing
        int nonzero = 0;
        for (uint8_t r : s.registers()) nonzero += r != 0;
        EXPECT_EQ(nonzero, 1);
    }
    HllSketch s(4);
    s.add_hash(0);
    // Precision 4 leaves 60 bits, so the maximum is 61.
    EXPECT_EQ(s.registers()[0], 61);
}

TEST(HllSketch, DecodeRefusals) {
    auto msg = [](std::string_view b) {
        auto r = HllSketch::decode(b);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error().message();
    };
    std::string good = HllSketch(10).encode();
    EXPECT_EQ(msg(good.substr(0, 7)), "invariant violation: HLL sketch too short: 7 bytes");
    std::string m = good;
    m[0] = 'h';
    EXPECT_EQ(msg(m), "invariant violation: HLL sketch has invalid magic");
    m = good;
    m[4] = 2;
    EXPECT_EQ(msg(m), "invariant violation: HLL sketch unsupported version 2");
    for (char p : {char(3), char(19)}) {
        m = good;
        m[5] = p;
        EXPECT_EQ(msg(m), "invariant violation: HLL sketch precision " + std::to_string(int(p)) +
                              " out of range");
    }
    // 1008 bytes less the 8-byte header leave 1000 registers where precision 10 needs 1024.
    EXPECT_EQ(msg(good.substr(0, 1008)),
              "invariant violation: HLL sketch register count mismatch: declared 1024 bytes, got 1000");
    // Either reserved byte set is refused, as damage is.
    for (size_t at : {size_t{6}, size_t{7}}) {
        m = good;
        m[at] = 7;
        EXPECT_EQ(msg(m), "invariant violation: HLL sketch reserved bytes must be zero");
    }
    m = good;
    // Register 1 follows the 8-byte header and register 0.
    m[9] = 3;
    auto ok = HllSketch::decode(m);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->registers()[1], 3);
    EXPECT_EQ(ok->encode().substr(8), m.substr(8));
}

TEST(HllSketch, MergeAndEstimate) {
    HllSketch a(10), b(10);
    EXPECT_EQ(a.estimate(), 0u);
    for (uint64_t i = 0; i < 5000; ++i) {
        std::string v = std::to_string(i);
        (i % 2 ? a : b).add_hash(xxh3_64(v));
    }
    // Odd and even values went to different sketches, so only a merge that keeps both halves comes
    // near 5000. With 1024 registers the typical error is about 3%, well inside the 10% allowed.
    ASSERT_TRUE(a.merge(b).ok());
    double e = static_cast<double>(a.estimate());
    EXPECT_NEAR(e, 5000, 5000 * 0.1);

    HllSketch small(10);
    for (uint64_t i = 0; i < 100; ++i) small.add_hash(xxh3_64(std::to_string(i)));
    EXPECT_NEAR(double(small.estimate()), 100, 10);  // linear counting range

    // Precision 12 has 4096 registers against 1024, so they cannot be paired and the merge is
    // refused.
    HllSketch c(12);
    auto r = a.merge(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: HLL merge precision mismatch: 10 vs 12");
}

}  // namespace
}  // namespace korvel
