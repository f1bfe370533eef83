/*
 * Reads environment variables and turns their text into integers and yes/no settings. The
 * multi-name functions ask a replaceable lookup for each name in order and stop at the first
 * acceptable value, while the parsers work on text handed to them and read no variable themselves.
 * Malformed text gives an error, a fallback or false, depending on the parser.
 */
#include "core/env.h"

#include <cctype>
#include <cstdlib>

#include "core/utf8.h"

namespace korvel::env {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& c) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    // The mask keeps the lead byte's payload bits: for E3 80 80, n is 3 and 0x0F leaves 3, which
    // two shifts by six bits turn into U+3000.
    c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

}  // namespace

Value get(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
}

const Lookup& process() {
    static const Lookup lookup = [](const char* name) { return get(name); };
    return lookup;
}

Value first_set(std::span<const char* const> names, const Lookup& env) {
    for (const char* name : names) {
        if (Value v = env(name)) return v;
    }
    return std::nullopt;
}

Value first_non_empty(std::span<const char* const> names, const Lookup& env) {
    for (const char* name : names) {
        if (Value v = env(name); v && !v->empty()) return v;
    }
    return std::nullopt;
}

Result<uint64_t, std::string> parse_exact_u64(std::string_view text, uint64_t max) {
    if (text.empty()) return err(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') text.remove_prefix(1);
    // A lone "+" ends here, with the digit error rather than the empty one.
    if (text.empty()) return err(std::string("invalid digit found in string"));
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return err(std::string("invalid digit found in string"));
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return err(std::string("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return v;
}

uint64_t u64_or(std::optional<std::string_view> value, uint64_t fallback) {
    if (!value) return fallback;
    auto parsed = parse_exact_u64(*value);
    return parsed.ok() ? parsed.value() : fallback;
}

bool flag(std::optional<std::string_view> value) {
    if (!value) return false;
    std::string lower;
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // signed char yields above 0x7F.
    for (char c : *value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

bool trimmed_flag(std::optional<std::string_view> value) {
    // Checked first because the trimming decodes without validating.
    if (!value || !utf8::is_valid(*value)) return false;
    return flag(trim_unicode_space(*value));
}

bool switch_on(std::optional<std::string_view> value) { return value && *value == "1"; }

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        char32_t c;
        size_t n = decode_at(text, 0, c);
        if (!is_unicode_space(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead byte, so the three bytes of a trailing
        // U+3000 are dropped together.
        size_t i = text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
        char32_t c;
        decode_at(text, i, c);
        if (!is_unicode_space(c)) break;
        text.remove_suffix(text.size() - i);
    }
    return text;
}

}  // namespace korvel::env
