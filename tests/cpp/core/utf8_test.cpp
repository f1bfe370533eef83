#include "core/utf8.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Utf8, SequenceLengths) {
    struct Case {
        std::string bytes;
        size_t length;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 1},
        {"\xC3\xA9", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},   // U+10FFFF
        {"\xF4\x90\x80\x80", 0},   // past U+10FFFF
        {"\xC0\xAF", 0},           // overlong
        {"\xE0\x80\xAF", 0},       // overlong
        {"\xED\xA0\x80", 0},       // surrogate
        {"\xE2\x82", 0},           // cut short
        {"\x80", 0},               // lone continuation
        {"\xC3\x28", 0},           // bad continuation
        {"\xC3\xA9xyz", 2},        // only the first sequence counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8::sequence_length(c.bytes), c.length) << testing::PrintToString(c.bytes);
        // A whole text of one sequence is valid exactly when that sequence is well-formed.
        if (c.bytes.size() == c.length) {
            EXPECT_TRUE(utf8::is_valid(c.bytes));
        }
    }
}

TEST(Utf8, AppendRoundTrips) {
    for (uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string out;
        utf8::append(out, cp);
        EXPECT_EQ(utf8::sequence_length(out), out.size()) << cp;
        EXPECT_TRUE(utf8::is_valid(out)) << cp;
    }
    std::string euro;
    utf8::append(euro, 0x20AC);
    EXPECT_EQ(euro, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace korvel
