// UTF-8: encoding one code point and checking well-formed text (no overlong forms, no
// surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::utf8 {

// Appends the encoding of `cp` (a scalar value: below U+110000 and no surrogate).
void append(std::string& out, uint32_t cp);
// Length of the well-formed sequence that starts at s[0] (1 for ASCII); 0 when it is malformed,
// cut short, or `s` is empty.
size_t sequence_length(std::string_view s);
// True when all of `s` is well-formed UTF-8.
bool is_valid(std::string_view s);
// None for well-formed UTF-8, else the stored formats' text of the first fault: "invalid utf-8
// sequence of {n} bytes from index {i}" (n: the bytes of the sequence that were valid, at least
// 1) or "incomplete utf-8 byte sequence from index {i}" (the input ends inside a sequence).
std::optional<std::string> error_text(std::string_view s);
// `s` with every byte that is not part of a well-formed sequence written as "\x" and two
// lower-case hex digits (0x9A becomes \x9a); well-formed text comes back unchanged.
std::string escape_invalid(std::string_view s);
// The code point that starts at s[i] and its byte length; a malformed sequence reads as its
// first byte alone (length 1), so a walk over any bytes always advances. `i` < s.size().
std::pair<char32_t, size_t> decode(std::string_view s, size_t i);

}  // namespace korvel::utf8
