#include "core/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

// The stored formats embed these texts in their corruption errors, so they must not drift.
TEST(Utf8, ErrorTextsDescribeTheFirstBadSequence) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"plain", nullptr},
        {"", nullptr},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", nullptr},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"12345678\xc3\xa9\xe2", "incomplete utf-8 byte sequence from index 10"},
    };
    for (const auto& c : cases) {
        auto e = utf8::error_text(c.text);
        if (!c.error) {
            EXPECT_FALSE(e.has_value()) << *e;
        } else {
            EXPECT_EQ(e.value_or(""), c.error);
        }
    }
}

// Over random bytes the text agrees with is_valid, and the index it names ends the longest valid
// prefix.
TEST(Utf8, ErrorTextAgreesWithIsValid) {
    std::mt19937 rng(7);
    const unsigned char pool[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 20000; ++round) {
        std::string s(rng() % 7, '\0');
        for (char& ch : s) ch = static_cast<char>(pool[rng() % sizeof pool]);
        const auto e = utf8::error_text(s);
        ASSERT_EQ(e.has_value(), !utf8::is_valid(s)) << testing::PrintToString(s);
        if (!e) continue;
        const size_t at = std::stoul(e->substr(e->rfind(' ') + 1));
        ASSERT_TRUE(utf8::is_valid(s.substr(0, at))) << *e;
        ASSERT_EQ(utf8::sequence_length(s.substr(at)), 0u) << *e;
    }
}

// Escaping leaves well-formed text as it is and writes each byte outside a well-formed sequence
// as \x and two hex digits, so any bytes become valid text that still shows them.
TEST(Utf8, EscapeInvalidKeepsTextAndShowsStrayBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"a\x9a" "b", "a\\x9ab"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},             // a sequence cut short
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xc0\xafx\xe2\x82\xac", "\\xc0\\xafx\xe2\x82\xac"},  // overlong, then a good one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::escape_invalid(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(utf8::is_valid(utf8::escape_invalid(c.in)));
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string s(rng() % 9, '\0');
        for (char& ch : s) ch = static_cast<char>(rng());
        ASSERT_TRUE(utf8::is_valid(utf8::escape_invalid(s))) << testing::PrintToString(s);
    }
}

}  // namespace
}  // namespace korvel
