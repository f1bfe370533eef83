// Hexadecimal digits: writing bytes and numbers, reading single digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::hex {

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
int digit_value(char c);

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
