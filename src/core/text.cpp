#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvel {
namespace {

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

void append_plain_decimal(std::string& out, const ShortestDecimal& d) {
    if (d.digits == "0") {
        out += "0.0";
        return;
    }
    int n = static_cast<int>(d.digits.size());
    if (d.exp10 < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.exp10 - 1), '0');
        out += d.digits;
    } else if (d.exp10 + 1 >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(d.exp10 + 1 - n), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<size_t>(d.exp10 + 1));
        out += '.';
        out.append(d.digits, static_cast<size_t>(d.exp10 + 1));
    }
}

ShortestDecimal shortest_decimal(double v) { return decompose(v); }
ShortestDecimal shortest_decimal(float v) { return decompose(v); }
std::string debug_float(double v) { return debug_float_impl(v); }
std::string debug_float(float v) { return debug_float_impl(v); }

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // U+0080..U+009F are control characters too; in UTF-8 they are 0xC2 0x80..0x9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", next);
                out += buf;
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

}  // namespace korvel
