#include "core/text.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(QuotedText, EscapesControlsAlwaysAndNonPrintablesOnRequest) {
    struct Case {
        std::string in, debug, printable;
    } cases[] = {
        {"plain é 中 😀", "\"plain é 中 😀\"", "\"plain é 中 😀\""},
        {"q\"b\\n\nr\rt\tz", "\"q\\\"b\\\\n\\nr\\rt\\tz\"", "\"q\\\"b\\\\n\\nr\\rt\\tz\""},
        {std::string("a\0b", 3), "\"a\\0b\"", "\"a\\0b\""},
        {"\x01\x7f\xc2\x85", "\"\\u{1}\\u{7f}\\u{85}\"", "\"\\u{1}\\u{7f}\\u{85}\""},
        // Zero-width space, line separator, BOM, no-break space, private use, noncharacter:
        // shown by the debug form, escaped by the printable form.
        {"\u200b|\u2028|\ufeff|\u00a0|\ue000|\xef\xbf\xbf",
         "\"\u200b|\u2028|\ufeff|\u00a0|\ue000|\xef\xbf\xbf\"",
         "\"\\u{200b}|\\u{2028}|\\u{feff}|\\u{a0}|\\u{e000}|\\u{ffff}\""},
        // Bytes that start no valid sequence are copied, never escaped as code points.
        {"\x85\xc3", "\"\x85\xc3\"", "\"\x85\xc3\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_quoted(c.in), c.debug) << c.in;
        std::string out;
        append_printable_quoted(out, c.in);
        EXPECT_EQ(out, c.printable) << c.in;
    }
    EXPECT_TRUE(is_printable(U' '));
    EXPECT_TRUE(is_printable(U'\u00e9'));
    EXPECT_FALSE(is_printable(U'\U0010FFFD'));
    EXPECT_FALSE(is_printable(U'\U0001FFFE'));
}

}  // namespace
}  // namespace korvel
