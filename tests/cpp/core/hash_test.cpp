#include "core/hash.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Hash, KnownVectors) {
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926u);
    EXPECT_EQ(xxh3_64(""), 0x2D06800538D394C2ull);
}

}  // namespace
}  // namespace korvel
