#include "core/unicode_case.h"

#include <gtest/gtest.h>

namespace korvel::unicode {
namespace {

TEST(UnicodeCase, FullMappingsOfWholeTexts) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
        {"Straße", "straße", "STRASSE"},          // one to many on the way up
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},  // dotted capital I keeps its dot
        {"ΟΔΟΣ", "οδοσ", "ΟΔΟΣ"},                    // no final-sigma context rule
        {"ǅ", "ǆ", "Ǆ"},                             // title case letter
        {"ﬁ", "ﬁ", "FI"},                            // ligature expands
        {"日本語", "日本語", "日本語"},
        {"𐐀", "𐐨", "𐐀"},                            // outside the basic plane
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    }
}

TEST(UnicodeCase, MalformedBytesAreKeptAsTheyAre) {
    const std::string bad = std::string("A\xff") + "B\xc3";  // a stray byte, a cut sequence
    EXPECT_EQ(to_lower(bad), std::string("a\xff") + "b\xc3");
    EXPECT_EQ(to_upper(std::string("\xe2\x82") + "x"), std::string("\xe2\x82") + "X");
}

TEST(UnicodeCase, SingleCodePointMappings) {
    EXPECT_EQ(lower_mapping(U'A'), "a");
    EXPECT_EQ(lower_mapping(U'a'), "");
    EXPECT_EQ(upper_mapping(U'ß'), "SS");
    EXPECT_EQ(upper_mapping(U'1'), "");
    EXPECT_EQ(lower_mapping(0x10FFFF), "");
}

TEST(UnicodeCase, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                       char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                       char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    }
    // Separators by name that are not white space, and controls next to the white ones.
    for (char32_t c : {char32_t{0x1C}, char32_t{0x1F}, char32_t{0x200B}, char32_t{0xFEFF},
                       char32_t{0x180E}, U'a', char32_t{0x08}, char32_t{0x0E}}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    }
}

}  // namespace
}  // namespace korvel::unicode
