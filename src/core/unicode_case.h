// Tables generated from one Unicode version (the first line of unicode_case_tables.inc).
// Full Unicode case mapping and the White_Space property, one code point at a time (no
// language or context rules: capital sigma always lowers to σ). One mapping may produce
// several code points (ß upper-cases to "SS", İ lower-cases to "i̇").
#pragma once

#include <string>
#include <string_view>

namespace korvel::unicode {

// The UTF-8 bytes `cp` maps to, or an empty view when the mapping leaves it unchanged.
std::string_view lower_mapping(char32_t cp);
std::string_view upper_mapping(char32_t cp);

// `text` with every code point mapped. Bytes that are not well-formed UTF-8 are copied as they
// are, so the result is as valid as the input.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The White_Space property (the characters regular expressions' \s means in Unicode mode).
bool is_white_space(char32_t cp);

// The text analyzer's word characters: ASCII letters and digits below U+00AA; from there the
// Alphabetic property, and from U+00B2 the numbers (Nd, Nl, No).
bool is_word_char(char32_t cp);

}  // namespace korvel::unicode
