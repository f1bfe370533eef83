/*
 * Steps through UTF-8 one code point at a time and builds trimming and repair on that. A malformed
 * byte counts as one step, so the loops end on any input. The trimming functions return views into
 * their argument, while replace_invalid_utf8 returns a new string.
 */
#include "markdown/text_scan.h"

#include "core/unicode_case.h"
#include "core/utf8.h"

namespace korvel::markdown {

CodePoint code_point_at(std::string_view s, size_t i) {
    // `i` must be below s.size(), since the first byte is read even when no valid sequence starts
    // there.
    std::string_view rest = s.substr(i);
    size_t len = utf8::sequence_length(rest);
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(rest[k])); };
    switch (len) {
        case 0: return {b(0), 1};
        case 1: return {b(0), 1};
        // For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
        case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
        default:
            return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                        (b(3) & 0x3F),
                    4};
    }
}

std::string replace_invalid_utf8(std::string_view s) {
    if (utf8::is_valid(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8::sequence_length(s.substr(i));
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_trailing_white_space(std::string_view s) {
    // Forward scan: a continuation byte never starts a code point, so stepping back is unsafe
    // on malformed text, and texts here are short lines or names.
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
        CodePoint c = code_point_at(s, i);
        i += c.len;
        // `end` follows the last character that is not White_Space: for "a b  " it goes to 1, then
        // 3. Text of White_Space alone leaves it at 0, giving an empty view.
        if (!unicode::is_white_space(c.cp)) end = i;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        CodePoint c = code_point_at(s, start);
        if (!unicode::is_white_space(c.cp)) break;
        start += c.len;
    }
    return trim_trailing_white_space(s.substr(start));
}

}  // namespace korvel::markdown
