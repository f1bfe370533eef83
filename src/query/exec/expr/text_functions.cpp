// The text functions and the conversions from text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode_case.h"
#include "core/utf8.h"
#include "query/exec/expr/function_impl.h"

namespace korvel::expr::fn {
namespace {

using cypher::Span;
using K = RuntimeValue::Kind;

// Byte offsets of the first `n` character boundaries after `from` (or the end).
size_t advance_chars(std::string_view s, size_t from, int64_t n) {
    // Each step moves by the byte length that utf8::decode reports, so the result lands between
    // characters as long as `from` does.
    size_t i = from;
    // Reaching the end stops the loop whatever is left of `n`, so a huge count such as INT64_MAX
    // costs no more than the length of the text and the result is at most s.size().
    while (n > 0 && i < s.size()) {
        i += utf8::decode(s, i).second;
        --n;
    }
    return i;
}

// Returns a view into `s` and copies nothing, so the text behind `s` must outlive the result. The
// start is trimmed first and the end then never moves below `lo`: for a text of white space only,
// `lo` reaches the end, the second loop doesn't run and the result is empty.
std::string_view trim_view(std::string_view s, bool start, bool end) {
    size_t lo = 0;
    if (start) {
        while (lo < s.size()) {
            auto [cp, len] = utf8::decode(s, lo);
            // In UTF-8 a code point of 0x80 or above takes at least two bytes, so a length of 1
            // here marks a malformed byte. Such a byte is kept even if its value alone would count
            // as white space.
            if (!unicode::is_white_space(cp) || (len == 1 && cp >= 0x80)) break;
            lo += len;
        }
    }
    size_t hi = s.size();
    if (end) {
        while (hi > lo) {
            // Step back to the start of the last character.
            size_t b = hi - 1;
            while (b > lo && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
            auto [cp, len] = utf8::decode(s, b);
            if (b + len != hi) break;  // malformed tail: not white space
            if (!unicode::is_white_space(cp) || (len == 1 && cp >= 0x80)) break;
            hi = b;
        }
    }
    return s.substr(lo, hi - lo);
}

// Compares with the ASCII digits only, so the bytes of a multi-byte character never pass, whether
// char is signed or not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? digits [. digits*]? | [+-]? . digits, then [eE][+-]?digits; or inf, infinity, nan.
std::optional<double> parse_float(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    // std::from_chars accepts no leading '+', so the sign is taken off here and applied to the
    // result at the end. Only one sign is removed: "+-1" leaves "-1", which has no digit where one
    // is expected and is refused.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string lower;
    for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The words are tested before the number grammar, which would refuse them for having no
    // digits.
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    // The sign is dropped here: "-nan" and "nan" give the same value.
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "e5" stop
    // here.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused instead of being
        // read as 1.
        if (exp_digits == 0) return std::nullopt;
    }
    // The whole text must be used up. "12abc" stops at index 2 and "0x10" at index 1, and both
    // give nothing.
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large a magnitude reads as infinity, too small as zero. A value out of range has
        // a huge or tiny exponent, so the sign of the exponent part tells which one.
        size_t e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    // Negating also keeps the sign of zero, so "-0" gives -0.0.
    return negative ? -v : v;
}

// Accepts one optional sign followed by digits only. An empty text, a lone sign, "1.5" and a value
// outside the 64-bit signed range all give nothing.
std::optional<int64_t> parse_integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // This check has to come before std::from_chars, which would stop at the first other character
    // and report success for "12abc".
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
    // Read as the magnitude so that -9223372036854775808 fits.
    uint64_t mag = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
    // With only digits left, the one possible error is a magnitude above 2^64 - 1.
    if (r.ec != std::errc()) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: a magnitude of exactly 2^63 is
        // allowed here and refused below. Subtracting in unsigned arithmetic wraps without
        // overflow, so "-5" becomes 2^64 - 5, which converts to -5.
        if (mag > uint64_t(1) << 63) return std::nullopt;
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(mag);
}

}  // namespace

// Counts with the same decode steps as advance_chars, so a count from here can be turned into a
// byte offset there; left_right depends on that for the right-hand case.
int64_t char_count(std::string_view s) {
    int64_t n = 0;
    for (size_t i = 0; i < s.size(); i += utf8::decode(s, i).second) ++n;
    return n;
}

// A list is reversed in place and moved out, so the caller's value must not be used afterwards. A
// string is only read and rebuilt. Null and all other kinds give null.
RuntimeValue reverse(RuntimeValue& v) {
    if (RuntimeList* l = std::get_if<RuntimeList>(&v.variant())) {
        std::reverse(l->begin(), l->end());
        return std::move(v);
    }
    if (const std::string* s = v.get_if<std::string>()) {
        // The output has its full size from the start and is filled from the back, keeping the
        // bytes of each character in order. For "aé" (3 bytes) 'a' goes to offset 2, then the two
        // bytes of 'é' to offset 0. A combining mark counts as a character of its own, so it ends
        // up before its base letter.
        std::string out(s->size(), '\0');
        size_t w = s->size();
        for (size_t i = 0; i < s->size();) {
            size_t len = utf8::decode(*s, i).second;
            w -= len;
            out.replace(w, len, *s, i, len);
            i += len;
        }
        return RuntimeValue::string(std::move(out));
    }
    return RuntimeValue::null();
}

// A value that is not a string gives null, not an error.
RuntimeValue trim(const RuntimeValue& v, bool start, bool end) {
    const std::string* s = v.get_if<std::string>();
    if (!s) return RuntimeValue::null();
    return RuntimeValue::string(std::string(trim_view(*s, start, end)));
}

RuntimeValue to_integer(const RuntimeValue& v) {
    switch (v.kind()) {
        case K::Bool: return RuntimeValue::integer(*v.get_if<bool>() ? 1 : 0);
        case K::Integer: return v;
        case K::Float: {
            const double d = *v.get_if<double>();
            // Saturate before the cast: converting an out-of-range double is undefined.
            if (std::isnan(d)) return RuntimeValue::integer(0);
            // The bound is 2^63, because INT64_MAX has no exact double and would round up to it.
            // The test must include equality, as 2^63 itself no longer fits.
            if (d >= 9223372036854775808.0) {
                return RuntimeValue::integer(std::numeric_limits<int64_t>::max());
            }
            if (d <= -9223372036854775808.0) {
                return RuntimeValue::integer(std::numeric_limits<int64_t>::min());
            }
            // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
            return RuntimeValue::integer(static_cast<int64_t>(d));
        }
        case K::String: {
            // Text must be a whole number once trimmed: " 42 " gives 42, but "3.7" gives null
            // although the float 3.7 gives 3.
            auto i = parse_integer(trim_view(*v.get_if<std::string>(), true, true));
            return i ? RuntimeValue::integer(*i) : RuntimeValue::null();
        }
        default: return RuntimeValue::null();
    }
}

RuntimeValue to_float(const RuntimeValue& v) {
    switch (v.kind()) {
        // Above 2^53 not every integer has a double, so 9007199254740993 becomes 9007199254740992.
        case K::Integer: return RuntimeValue::float64(static_cast<double>(*v.get_if<int64_t>()));
        case K::Float: return v;
        case K::String: {
            auto d = parse_float(trim_view(*v.get_if<std::string>(), true, true));
            return d ? RuntimeValue::float64(*d) : RuntimeValue::null();
        }
        // Booleans end here too: they have an integer form in to_integer but no float form.
        default: return RuntimeValue::null();
    }
}

RuntimeValue to_boolean(const RuntimeValue& v) {
    switch (v.kind()) {
        case K::Bool: return v;
        case K::Integer: {
            const int64_t i = *v.get_if<int64_t>();
            // Only 0 and 1 convert; other integers give null instead of counting as true.
            if (i == 0 || i == 1) return RuntimeValue::boolean(i == 1);
            return RuntimeValue::null();
        }
        case K::String: {
            std::string t(trim_view(*v.get_if<std::string>(), true, true));
            // Only ASCII letters are folded, which is enough for the two words compared: " TRUE "
            // gives true, while "yes" or "1" gives null.
            for (char& c : t) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
            if (t == "true") return RuntimeValue::boolean(true);
            if (t == "false") return RuntimeValue::boolean(false);
            return RuntimeValue::null();
        }
        default: return RuntimeValue::null();
    }
}

EvalResult<RuntimeValue> left_right(bool left, const Args& args, Span span) {
    const std::string name = left ? "left(string, length)" : "right(string, length)";
    if (args.size() != 2 || (!args[0].is_null() && args[0].kind() != K::String)) {
        return eval_error(name + " expects a string and an integer", span);
    }
    // Kinds are checked before nulls, so left(null, "x") is an error and not null.
    if (!args[1].is_null() && args[1].kind() != K::Integer) {
        return expects_integer(name, args[1], span);
    }
    // Null wins over the range check below, so left(null, -1) is null.
    if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
    const int64_t n = *args[1].get_if<int64_t>();
    if (n < 0) return eval_error(name + ": length must be non-negative", span);
    const std::string& s = *args[0].get_if<std::string>();
    if (left) return RuntimeValue::string(s.substr(0, advance_chars(s, 0, n)));
    // The right part is found by skipping from the front. For "héllo" and n = 2, total is 5, so 3
    // characters (4 bytes) are skipped and "lo" remains. The test on the next line keeps the
    // number to skip above zero.
    const int64_t total = char_count(s);
    if (n >= total) return RuntimeValue::string(s);
    return RuntimeValue::string(s.substr(advance_chars(s, 0, total - n)));
}

EvalResult<RuntimeValue> substring(const Args& args, Span span) {
    const std::string name = "substring(string, start[, length])";
    if (args.empty()) return eval_error(name + " expects a string and integer offsets", span);
    // A null string decides the result before the other arguments are looked at, even their
    // number, so substring(null) is null. left_right is stricter here.
    if (args[0].is_null()) return RuntimeValue::null();
    if (args[0].kind() != K::String || args.size() < 2 || args.size() > 3) {
        return eval_error(name + " expects a string and integer offsets", span);
    }
    // This loop runs to its end before nulls are considered, so substring("a", null, "x") reports
    // the wrong kind.
    for (size_t i = 1; i < args.size(); ++i) {
        if (!args[i].is_null() && args[i].kind() != K::Integer) {
            return expects_integer(name, args[i], span);
        }
    }
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].is_null()) return RuntimeValue::null();
    }
    const int64_t start = *args[1].get_if<int64_t>();
    if (start < 0) return eval_error(name + ": start must be non-negative", span);
    // Without a length the largest count is used, and advance_chars stops at the end of the text.
    int64_t length = std::numeric_limits<int64_t>::max();
    if (args.size() == 3) {
        length = *args[2].get_if<int64_t>();
        if (length < 0) return eval_error(name + ": length must be non-negative", span);
    }
    const std::string& s = *args[0].get_if<std::string>();
    // Both offsets are in characters: for "héllo", start 1 and length 3, `from` is 1 and `to` is
    // 5, giving "éll". A start past the end makes both equal to the size, and the result is empty.
    const size_t from = advance_chars(s, 0, start);
    const size_t to = advance_chars(s, from, length);
    return RuntimeValue::string(s.substr(from, to - from));
}

EvalResult<RuntimeValue> replace(const Args& args, Span span) {
    auto usage = [&] {
        return eval_error("replace(string, search, replacement) expects three strings", span);
    };
    if (args.size() != 3) return usage();
    for (const RuntimeValue& a : args) {
        if (!a.is_null() && a.kind() != K::String) return usage();
    }
    // Reached only when each argument is a string or null, so a wrong kind is reported even beside
    // a null.
    for (const RuntimeValue& a : args) {
        if (a.is_null()) return RuntimeValue::null();
    }
    const std::string& s = *args[0].get_if<std::string>();
    const std::string& search = *args[1].get_if<std::string>();
    const std::string& with = *args[2].get_if<std::string>();
    std::string out;
    // An empty search needs its own path, as the loop further down would find it at `pos` again
    // and again without advancing. Here "ab" with "-" becomes "-a-b-", and an empty text becomes
    // "-".
    if (search.empty()) {
        // Matches at every character boundary, the two ends included.
        out += with;
        for (size_t i = 0; i < s.size();) {
            size_t len = utf8::decode(s, i).second;
            out.append(s, i, len);
            out += with;
            i += len;
        }
        return RuntimeValue::string(std::move(out));
    }
    size_t pos = 0;
    // Matches are taken from left to right without overlap, and inserted text is not searched:
    // replacing "aa" by "b" in "aaa" gives "ba".
    for (size_t hit; (hit = s.find(search, pos)) != std::string::npos; pos = hit + search.size()) {
        out.append(s, pos, hit - pos);
        out += with;
    }
    out.append(s, pos);
    return RuntimeValue::string(std::move(out));
}

EvalResult<RuntimeValue> split(const Args& args, Span span) {
    auto usage = [&] { return eval_error("split(string, delimiter) expects two strings", span); };
    if (args.size() != 2) return usage();
    for (const RuntimeValue& a : args) {
        if (!a.is_null() && a.kind() != K::String) return usage();
    }
    if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
    const std::string& s = *args[0].get_if<std::string>();
    const std::string& delim = *args[1].get_if<std::string>();
    RuntimeList out;
    // An empty delimiter cuts between characters and would never advance the loop below. An empty
    // text gives an empty list here, but a list with one empty string for any other delimiter.
    if (delim.empty()) {
        for (size_t i = 0; i < s.size();) {
            size_t len = utf8::decode(s, i).second;
            out.push_back(RuntimeValue::string(s.substr(i, len)));
            i += len;
        }
        return RuntimeValue::list(std::move(out));
    }
    size_t pos = 0;
    for (size_t hit; (hit = s.find(delim, pos)) != std::string::npos; pos = hit + delim.size()) {
        out.push_back(RuntimeValue::string(s.substr(pos, hit - pos)));
    }
    // The rest after the last match is added even when empty, so "a,,b," split at "," gives "a",
    // "", "b" and "".
    out.push_back(RuntimeValue::string(s.substr(pos)));
    return RuntimeValue::list(std::move(out));
}

}  // namespace korvel::expr::fn
