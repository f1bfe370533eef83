// Hexadecimal digits: writing bytes and numbers, reading single digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::hex {

namespace detail {
// Identifiers are parsed by the million in bulk loads, where a branch per digit class costs more
// than the rest of the parse: one table lookup instead.
inline constexpr std::array<int8_t, 256> kDigitValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
    return t;
}();
}  // namespace detail

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
inline int digit_value(char c) { return detail::kDigitValues[static_cast<unsigned char>(c)]; }

// Appends the two digits of `byte`, lower-case unless `upper`.
void append_byte(std::string& out, uint8_t byte, bool upper = false);
// Appends "%" and the two upper-case digits of `byte`: one percent-escaped byte.
void append_percent(std::string& out, uint8_t byte);
// Every byte as two lower-case digits.
std::string encode(std::string_view bytes);
// The bytes of digits in either case; nothing for an odd length or a non-hex character.
std::optional<std::string> decode(std::string_view text);
// `v` as exactly `width` lower-case digits, zero-padded (the low digits when it has more).
std::string fixed(uint64_t v, int width);
// `v` in the fewest lower-case digits; zero is "0".
std::string minimal(uint64_t v);

}  // namespace korvel::hex
