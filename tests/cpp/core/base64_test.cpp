/*
 * Holds base64 encoding and decoding to fixed texts, to each other on random bytes, and to exact
 * refusal messages. Known pairs run in both directions, so one table checks encode and decode
 * alike. Texts that differ from the encoded form only in padding or in leftover bits are expected
 * to fail.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel {
namespace {

TEST(Base64, EncodesWithPadding) {
    struct Case { std::string bytes; std::string text; };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string(16, '\0'), std::string(22, 'A') + "=="},
        {std::string(16, '\xff'), std::string(21, '/') + "w=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        auto back = base64::decode(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
}

TEST(Base64, RoundTripsRandomBytes) {
    std::mt19937 rng(7);
    for (int len = 0; len < 40; ++len) {
        std::string bytes(static_cast<size_t>(len), '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        // Lengths 0 to 39 cover the three remainders modulo 3, so texts with no, one and two
        // padding signs are all decoded.
        auto back = base64::decode(base64::encode(bytes));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, bytes);
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    struct Case { std::string text; std::string message; };
    // Symbols are reported as byte values with zero-based offsets. In "Zh==" the h stands for 33,
    // binary 100001, but one byte needs only its top two bits; the low four must be zero, as in g
    // (32), hence symbol 104 at offset 1.
    const Case cases[] = {
        {std::string(22, 'A'), "Invalid padding"},
        {std::string(21, 'A') + "B==", "Invalid last symbol 66, offset 21."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"AAAAA", "Invalid input length: 5"},
        {"AAAA\n", "Invalid symbol 10, offset 4."},
        {"AA==AAAA", "Invalid symbol 61, offset 2."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AA=", "Invalid padding"},
        {"Zm9v-A==", "Invalid symbol 45, offset 4."},
        {"AAAA====", "Invalid symbol 61, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = base64::decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace korvel
