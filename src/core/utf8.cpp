/*
 * Encodes code points as UTF-8, and checks, repairs for display and decodes byte strings that may
 * be malformed. sequence_length holds the rules for one sequence; is_valid, escape_invalid and
 * decode move through text by the length it returns, taking 0 as a fault. error_text makes its own
 * walk because it must also report how many bytes were good before the fault, so its ranges have
 * to accept the same text as sequence_length. The functions share no state.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace korvel::utf8 {

// The size of `cp` picks one to four bytes: the lead byte takes the top bits, each later byte six
// more. U+20AC needs three: 0xE2, 0x82, 0xAC. The range is not checked here, so the caller must
// pass a scalar value.
void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

size_t sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t min;
    uint32_t cp;
    // 0x80..0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
    // and up would pass U+10FFFF, so these leads return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads n bytes without further bounds checks.
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // `min` is the smallest value that needs n bytes: E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool is_valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // ASCII runs are the common case; step over them eight bytes at a time.
        uint64_t word;
        if (s.size() - i >= sizeof word) {
            // memcpy because the position need not be aligned. The mask tests the top bit of each
            // byte, so byte order does not matter; a word with any non-ASCII byte falls through to
            // the single steps below.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = sequence_length(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> error_text(std::string_view s) {
    if (is_valid(s)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // of the second byte; later ones are 0x80..0xBF
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        }
        if (width == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        // A missing byte is tested before a wrong one at each position. F0 9F at the end of the
        // input is incomplete, E2 28 is invalid with 1 good byte, and F0 9F 28 is invalid with 2.
        for (size_t good = 1; good < width; ++good) {
            if (i + good >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const unsigned char b = p[i + good];
            const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
            if (b < l || b > h)
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
                       std::to_string(i);
        }
        i += width;
    }
    return std::nullopt;
}

std::string escape_invalid(std::string_view s) {
    if (is_valid(s)) return std::string(s);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size();) {
        const size_t len = sequence_length(s.substr(i));
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // Only one byte is consumed per fault, so the next byte gets its own chance to start a
        // sequence: E2 82 followed by "a" becomes \xe2\x82a. Backslashes already in the text are
        // not doubled.
        const auto b = static_cast<unsigned char>(s[i++]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
    size_t len = sequence_length(s.substr(i));
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
        case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
        case 4:
            return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                        (b(3) & 0x3F),
                    4};
        // Covers ASCII and malformed input. A value of 0x80 or more with length 1 therefore marks
        // a bad byte: FF gives 255 with length 1, while a real U+00FF has length 2.
        default: return {b(0), 1};
    }
}

}  // namespace korvel::utf8
