/*
 * Checks hexadecimal formatting and digit decoding, and additions that stop at UINT64_MAX instead
 * of wrapping.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include "core/saturating.h"

namespace korvel {
namespace {

TEST(Hex, NumbersAndBytes) {
    struct Case {
        std::string got;
        const char* want;
    };
    // Both calls write to one string, so the expected "%2F%E9" also shows that appending keeps
    // earlier text.
    std::string percent;
    hex::append_percent(percent, 0x2F);
    hex::append_percent(percent, 0xE9);
    std::string upper;
    hex::append_byte(upper, 0xAB, true);
    // A fixed width pads with zeros or keeps only the lowest digits: 0x12345 at width 4 loses its
    // leading 1.
    const Case cases[] = {
        {hex::minimal(0), "0"},
        {hex::minimal(0xF), "f"},
        {hex::minimal(0x10), "10"},
        {hex::minimal(UINT64_MAX), "ffffffffffffffff"},
        {hex::fixed(0xFF, 16), "00000000000000ff"},
        {hex::fixed(0x12345, 4), "2345"},
        {hex::fixed(7, 0), ""},
        {hex::encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff"},
        {hex::encode(""), ""},
        {percent, "%2F%E9"},
        {upper, "AB"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    for (char ch : std::string("09afAF")) EXPECT_GE(hex::digit_value(ch), 0) << ch;
    EXPECT_EQ(hex::digit_value('a'), 10);
    EXPECT_EQ(hex::digit_value('F'), 15);
    // These include the ASCII neighbours of the three digit ranges, such as '/' before '0' and ':'
    // after '9', to catch bounds that are off by one.
    for (char ch : std::string("gG/:@` x")) EXPECT_EQ(hex::digit_value(ch), -1) << ch;
}

TEST(Saturating, StopsAtTheTop) {
    EXPECT_EQ(saturating_inc(0), 1u);
    EXPECT_EQ(saturating_inc(UINT64_MAX - 1), UINT64_MAX);
    EXPECT_EQ(saturating_inc(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(saturating_add(2, 3), 5u);
    // This sum reaches the top exactly; adding 3 instead would wrap to 0 without the clamp.
    EXPECT_EQ(saturating_add(UINT64_MAX - 2, 2), UINT64_MAX);
    EXPECT_EQ(saturating_add(UINT64_MAX - 2, 3), UINT64_MAX);
    EXPECT_EQ(saturating_add(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace korvel
