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

}  // namespace
}  // namespace korvel
