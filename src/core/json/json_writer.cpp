/*
 * Turns values into compact JSON text appended to a caller's string. The free functions format
 * single scalars, and Writer puts brackets, colons and commas around them. Its one flag,
 * need_comma_, stands in for a stack of open containers: before_value() and closings set it,
 * openings and keys clear it.
 */
#include "core/json/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/hex.h"
#include "core/text.h"

namespace korvel::json {
namespace {

// min_plain..max_plain: decimal exponents of the first digit that are written in plain notation.
template <class F>
std::string float_text(F v, int min_plain, int max_plain) {
    if (!std::isfinite(v)) return "null";
    ShortestDecimal d = shortest_decimal(v);
    std::string out = d.negative ? "-" : "";
    // Zero is tested by its digits, so it stays plain whatever exponent it carries.
    if (d.digits == "0" || (d.exp10 >= min_plain && d.exp10 <= max_plain)) {
        append_plain_decimal(out, d);
        return out;
    }
    // Digits "15" with exp10 -7 become 1.5e-7; a lone "1" with exp10 16 gets no point and becomes
    // 1e+16.
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += d.exp10 < 0 ? "e-" : "e+";
    out += std::to_string(d.exp10 < 0 ? -d.exp10 : d.exp10);
    return out;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // Start of the stretch not yet copied, so bytes without escapes go out in one append. In a"b
    // the quote flushes a and sets run to 2; the append after the loop adds b.
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // As a signed char, a non-ASCII byte would be negative and pass for a control byte.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                hex::append_byte(out, c);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_u64(std::string& out, uint64_t v) {
    // The longest text, 2^64-1, takes 20 digits, so to_chars has room and its error code needs no
    // check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string f64_text(double v) { return float_text(v, -5, 15); }
std::string f32_text(float v) { return float_text(v, -6, 12); }

void append_f64(std::string& out, double v) { out += f64_text(v); }
void append_f32(std::string& out, float v) { out += f32_text(v); }

void Writer::before_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

void Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.push_back(':');
    // The value after the colon must not get a comma; its own before_value() sets the flag again
    // for the next key.
    need_comma_ = false;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(uint64_t v) {
    before_value();
    append_u64(out_, v);
}

void Writer::i64(int64_t v) {
    before_value();
    append_i64(out_, v);
}

void Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
}

void Writer::f32(float v) {
    before_value();
    append_f32(out_, v);
}

void Writer::string(std::string_view v) {
    before_value();
    append_string(out_, v);
}

void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

}  // namespace korvel::json
