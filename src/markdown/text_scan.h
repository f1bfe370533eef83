// Code-point scanning of UTF-8 text for the note parser: White_Space trimming and stepping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::markdown {

// The code point at s[i] and its byte length; a malformed byte reads as itself with length 1,
// so scanning always advances.
struct CodePoint {
    char32_t cp;
    size_t len;
};
CodePoint code_point_at(std::string_view s, size_t i);

// `s` without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view s);
// `s` without trailing Unicode White_Space.
std::string_view trim_trailing_white_space(std::string_view s);
// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace korvel::markdown
