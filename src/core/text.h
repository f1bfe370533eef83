// Small text helpers shared by the display and debug forms of errors and values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The shortest decimal digits that read back to the same number:
// value = d[0].d[1]d[2]... x 10^exp10. Not meant for NaN or infinities.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;  // at least one digit, no leading zeros unless the value is zero
    int exp10 = 0;       // exponent of the first digit
};
ShortestDecimal shortest_decimal(double v);
ShortestDecimal shortest_decimal(float v);

// Appends the magnitude of `d` in plain notation with at least one fractional digit ("1.0",
// "0.00025", "1500.0"); the sign is the caller's.
void append_plain_decimal(std::string& out, const ShortestDecimal& d);

// Debug text of a float: shortest round-trip digits, exponent form ("1e16", "1.5e-5") at or
// above 1e16 or below 1e-4, otherwise plain with at least one fractional digit ("2.0");
// "NaN", "inf", "-inf" for the non-finite values.
std::string debug_float(double v);
std::string debug_float(float v);

// Appends a text in double quotes with debug escapes: backslash before '"' and '\\',
// \n \r \t \0, other control characters (C0, DEL and U+0080..U+009F) as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);
// As append_debug_quoted, and every other character that is not printable (format characters,
// separators other than the space, private-use characters and noncharacters) as \u{hex} too.
void append_printable_quoted(std::string& out, std::string_view s);

// False for characters that show nothing or that a terminal may act on: controls, format
// characters, separators other than U+0020, private use and noncharacters.
bool is_printable(char32_t c);

// Appends "[a, b, c]", each item written by `each`.
template <class T, class F>
void append_debug_list(std::string& out, const std::vector<T>& items, F&& each) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        each(items[i]);
    }
    out += ']';
}

}  // namespace korvel
