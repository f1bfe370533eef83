#include "core/hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace korvel {
namespace {

TEST(Hash, KnownVectors) {
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926u);
    EXPECT_EQ(xxh3_64(""), 0x2D06800538D394C2ull);
}

// The folding path (64 bytes and more) must agree with the table-driven reference on every
// length, alignment and continuation.
TEST(Hash, Crc32MatchesZlibOnAllLengths) {
    std::mt19937_64 rng(32);
    std::string buf(9000, '\0');
    for (auto& c : buf) c = static_cast<char>(rng());
    for (size_t len = 0; len < 600; ++len) {
        for (size_t off : {size_t(0), size_t(1), size_t(7)}) {
            const uint32_t seed = len % 3 == 0 ? 0 : static_cast<uint32_t>(rng());
            std::string_view s(buf.data() + off, len);
            const uint32_t want = static_cast<uint32_t>(
                ::crc32(seed, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
            ASSERT_EQ(crc32(s, seed), want) << len << " at " << off;
        }
    }
    EXPECT_EQ(crc32(buf), static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(buf.data()), 9000)));
}

const Crc32Engine kEngines[] = {Crc32Engine::Portable, Crc32Engine::Clmul, Crc32Engine::WideClmul};

const char* engine_name(Crc32Engine e) {
    switch (e) {
        case Crc32Engine::Portable: return "portable";
        case Crc32Engine::Clmul: return "clmul";
        case Crc32Engine::WideClmul: return "wide clmul";
    }
    return "?";
}

uint32_t zlib_crc32(std::string_view s, uint32_t seed) {
    return static_cast<uint32_t>(::crc32(seed, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Published CRC-32 check values, on every engine this CPU runs (the others fall back and must
// still agree).
TEST(Hash, Crc32PublishedVectorsOnEveryEngine) {
    std::string ascending(32, '\0');
    for (int i = 0; i < 32; ++i) ascending[i] = static_cast<char>(i);
    const struct {
        std::string input;
        uint32_t want;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"message digest", 0x20159D7Fu},
        {"123456789", 0xCBF43926u},
        {"abcdefghijklmnopqrstuvwxyz", 0x4C2750BDu},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
        {ascending, 0x91267E8Au},
    };
    EXPECT_TRUE(crc32_engine_available(Crc32Engine::Portable));
    for (Crc32Engine e : kEngines) {
        for (const auto& c : cases) {
            EXPECT_EQ(crc32_with(e, c.input), c.want) << engine_name(e) << " on \"" << c.input << "\"";
            // The same bytes in two pieces, the second seeded with the first's result.
            const size_t cut = c.input.size() / 3;
            const std::string_view s(c.input);
            EXPECT_EQ(crc32_with(e, s.substr(cut), crc32_with(e, s.substr(0, cut))), c.want) << engine_name(e);
        }
    }
}

// Every engine against zlib on every length up to 4096 (each block size, fold width and tail
// the engines switch between), at unaligned starts, from zero and from a running value. Long
// inputs (a whole page run, several MiB) go through the widest folding loops many times.
TEST(Hash, Crc32EnginesMatchZlibOnEveryLengthAndOffset) {
    std::mt19937_64 rng(3217);
    std::string buf(4096 + 64 + (8u << 20), '\0');
    for (auto& c : buf) c = static_cast<char>(rng());
    for (Crc32Engine e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        for (size_t len = 0; len <= 4096; ++len) {
            for (size_t off : {size_t(0), size_t(1), size_t(3), size_t(8), size_t(13), size_t(63)}) {
                const uint32_t seed = (len + off) % 2 == 0 ? 0 : static_cast<uint32_t>(rng());
                const std::string_view s(buf.data() + off, len);
                ASSERT_EQ(crc32_with(e, s, seed), zlib_crc32(s, seed)) << len << " bytes at " << off;
            }
        }
        for (size_t len : {size_t(65536) + 5, size_t(8u << 20)}) {
            const std::string_view s(buf.data() + 7, len);
            ASSERT_EQ(crc32_with(e, s, 0x12345678u), zlib_crc32(s, 0x12345678u)) << len;
        }
    }
    const std::string_view page(buf.data() + 5, 4096);
    EXPECT_EQ(crc32(page), zlib_crc32(page, 0));
}

}  // namespace
}  // namespace korvel
