#include "core/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/utf8.h"

namespace korvel::unicode {
namespace {

struct CaseEntry {
    uint32_t cp;
    uint32_t offset;
    uint8_t length;
};

struct CodeRange {
    uint32_t lo, hi;
};

#include "core/unicode_case_tables.inc"

template <size_t N>
std::string_view find(const CaseEntry (&table)[N], std::string_view pool, char32_t cp) {
    const CaseEntry* end = table + N;
    const CaseEntry* it = std::lower_bound(
        table, end, cp, [](const CaseEntry& e, char32_t c) { return e.cp < c; });
    if (it == end || it->cp != cp) return {};
    return pool.substr(it->offset, it->length);
}

// Decodes the well-formed sequence of `len` bytes at the start of `s`.
char32_t decode(std::string_view s, size_t len) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

template <class Map>
std::string map_text(std::string_view text, Map&& mapping) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = utf8::sequence_length(text.substr(i));
        if (len == 0) {  // malformed: keep the byte as it is
            out += text[i++];
            continue;
        }
        std::string_view mapped = mapping(decode(text.substr(i), len));
        if (mapped.empty()) {
            out.append(text.substr(i, len));
        } else {
            out.append(mapped);
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string_view lower_mapping(char32_t cp) { return find(kLower, kLowerPool, cp); }
std::string_view upper_mapping(char32_t cp) { return find(kUpper, kUpperPool, cp); }

std::string to_lower(std::string_view text) { return map_text(text, lower_mapping); }
std::string to_upper(std::string_view text) { return map_text(text, upper_mapping); }

bool is_white_space(char32_t cp) {
    // The property's list has been unchanged since Unicode 6.3.
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85:
        case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_word_char(char32_t cp) {
    // Below U+00AA only ASCII letters and digits count; the table starts there.
    if (cp < 0xAA) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
    const CodeRange* end = std::end(kWord);
    // The first range that ends at or after cp holds it when it also starts at or before it.
    const CodeRange* it = std::lower_bound(
        std::begin(kWord), end, cp, [](const CodeRange& r, char32_t c) { return r.hi < c; });
    return it != end && it->lo <= cp;
}

}  // namespace korvel::unicode
