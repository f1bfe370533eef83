#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvel {
namespace {

// The result reads as d.ddd times 10^exp10: 1250.0 prints as "1.25e+03" and gives digits "125" and
// exp10 3. The value must be finite, since "inf" and "nan" have no exponent to split at;
// debug_float_impl handles those before calling.
template <class F>
ShortestDecimal decompose(F v) {
    ShortestDecimal out;
    char buf[64];
    // Scientific form of to_chars is the shortest round-trip digit string: "d.ddde[+-]xx".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    if (!s.empty() && s[0] == '-') {
        out.negative = true;
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    for (size_t i = 0; i < e; ++i) {
        if (s[i] != '.') out.digits.push_back(s[i]);
    }
    // std::from_chars accepts a leading '-' but not a '+', so the plus sign is skipped.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(),
                    out.exp10);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

template <class F>
std::string debug_float_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    ShortestDecimal d = decompose(v);
    std::string out = d.negative ? "-" : "";
    F a = std::fabs(v);
    // Zero is kept out of the exponent form and prints as "0.0" or "-0.0". The bounds are cast to
    // F so that 1e-4f meets its own rounded bound and stays plain, while 1e-5 becomes "1e-5" and
    // 1e16 becomes "1e16".
    bool exp_form = a >= F(1e16) || (a != 0 && a < F(1e-4));
    if (exp_form) {
        out += d.digits[0];
        if (d.digits.size() > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += std::to_string(d.exp10);
        return out;
    }
    append_plain_decimal(out, d);
    return out;
}

}  // namespace

// Leaves d.negative to the caller, who writes any sign first.
void append_plain_decimal(std::string& out, const ShortestDecimal& d) {
    if (d.digits == "0") {
        out += "0.0";
        return;
    }
    int n = static_cast<int>(d.digits.size());
    if (d.exp10 < 0) {
        out += "0.";
        // Digits "125" with exp10 -3 need two zeros: 0.00125.
        out.append(static_cast<size_t>(-d.exp10 - 1), '0');
        out += d.digits;
    } else if (d.exp10 + 1 >= n) {
        out += d.digits;
        // Digits "125" with exp10 3 need one zero: 1250.0.
        out.append(static_cast<size_t>(d.exp10 + 1 - n), '0');
        out += ".0";
    } else {
        // Digits "125" with exp10 1 split after the second: 12.5.
        out.append(d.digits, 0, static_cast<size_t>(d.exp10 + 1));
        out += '.';
        out.append(d.digits, static_cast<size_t>(d.exp10 + 1));
    }
}

ShortestDecimal shortest_decimal(double v) { return decompose(v); }
ShortestDecimal shortest_decimal(float v) { return decompose(v); }
std::string debug_float(double v) { return debug_float_impl(v); }
std::string debug_float(float v) { return debug_float_impl(v); }

namespace {

struct Range {
    char32_t lo, hi;
};

// Format characters (Cf), separators other than the space (Zs, Zl, Zp) and the noncharacters of
// the Basic Multilingual Plane.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

void append_code_point_escape(std::string& out, char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

// The code point starting at s[i] and its length; a malformed sequence reads as one byte.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A
    // continuation byte gives 0 and is read alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {c, 1};
    // The mask drops the length bits, leaving five payload bits for length 2 (0x1F). Bytes C3 A9
    // give 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        // Length 1 makes the caller resume at the very next byte, so a valid character after a
        // broken sequence is not swallowed.
        if ((b(i + k) & 0xC0) != 0x80) return {c, 1};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return {cp, len};
}

void append_quoted(std::string& out, std::string_view s, bool printable_only) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        auto [c, len] = decode_utf8(s, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                // A byte that starts no valid sequence is copied as it is.
                const bool decoded = len > 1 || c < 0x80;
                const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
                // Without `decoded`, a stray byte 0x85 would pass for the control U+0085 and be
                // escaped.
                if (decoded && (control || (printable_only && !is_printable(c)))) {
                    append_code_point_escape(out, c);
                } else {
                    out.append(s.substr(i, len));
                }
            }
        }
        i += len;
    }
    out.push_back('"');
}

}  // namespace

bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match.
    if ((c & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
    for (const auto& r : kNotPrintable) {
        if (c >= r.lo && c <= r.hi) return false;
    }
    return true;
}

void append_debug_quoted(std::string& out, std::string_view s) { append_quoted(out, s, false); }

void append_printable_quoted(std::string& out, std::string_view s) { append_quoted(out, s, true); }

std::string debug_quoted(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

}  // namespace korvel
