/*
 * Pulls JSON values out of a text one at a time while the caller drives the nesting. A read
 * classifies the value by its first byte, refuses a wrong kind by describing what it found, and
 * otherwise moves a shared position past it. Containers are opened with a begin call, then stepped
 * by key or element, each value being read or skipped before the next step. Two flags carry the
 * grammar between calls: whether the current container is still at its first entry, and whether a
 * colon is owed after a key. Line and column are worked out only when an error is built.
 */
#include "core/json/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/hex.h"
#include "core/json/json_writer.h"
#include "core/utf8.h"
#include "core/text.h"

namespace korvel::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes from 0x80 up stay false so that parse_string stops at them and checks the UTF-8 sequence;
// control characters stay false so that it can refuse them.
constexpr auto kPlainStringByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();


std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Type::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Type::F64: break;
    }
    return "floating point `" + f64_text(n.f) + "`";
}

}  // namespace

// Converting a double beyond the float range with a plain cast is undefined in C++, so those
// magnitudes are resolved by hand. NaN fails every comparison and therefore needs its own test to
// reach the cast.
float narrow_to_f32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isnan(v) || std::fabs(v) <= kMax) return static_cast<float>(v);
    // Beyond the largest float, round to nearest: from half an ulp above it the result is an
    // infinity (the tie goes to the even neighbour, which is the infinity).
    constexpr double kHalfUlp = 0x1p103;
    // The largest float is 2^128 - 2^104, so the threshold is 2^128 - 2^103, which a double holds
    // exactly. 1e39 becomes infinity and -1e39 minus infinity.
    float big = std::fabs(v) >= kMax + kHalfUlp ? std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::max();
    return v < 0 ? -big : big;
}

// Integers beyond 2^53 may not fit a double exactly: 9007199254740993 comes back as
// 9007199254740992.
double Number::as_double() const {
    switch (type) {
        case Type::U64: return static_cast<double>(u);
        case Type::I64: return static_cast<double>(i);
        case Type::F64: break;
    }
    return f;
}

// Gives "`a`" for one name, "`a` or `b`" for two and "one of `a`, `b`, `c`" for three.
std::string one_of(std::initializer_list<std::string_view> names) {
    std::string out;
    if (names.size() == 0) return "nothing";
    size_t i = 0;
    if (names.size() > 2) out = "one of ";
    for (std::string_view n : names) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out += n;
        out += '`';
        ++i;
    }
    return out;
}

Reader::Reader(std::string_view input) : in_(input) {}

// All four fields go back together. Restoring the position alone would, for example, leave a
// nesting level spent on a container that is about to be opened again.
void Reader::reset(const Mark& m) {
    pos_ = m.pos;
    depth_ = m.depth;
    first_ = m.first;
    colon_pending_ = m.colon_pending;
}

JsonError Reader::error_at(size_t offset, std::string message) const {
    uint64_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset && i < in_.size(); ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{std::move(message), line, offset - line_start + 1};
}

JsonError Reader::error_prev(std::string message) const {
    if (pos_ == 0) return JsonError{std::move(message), 1, 0};
    return error_at(pos_ - 1, std::move(message));
}

// Blames the byte about to be read, or the last one consumed when the input has run out.
JsonError Reader::error_next(std::string message) const {
    if (at_end()) return error_prev(std::move(message));
    return error_at(pos_, std::move(message));
}

JsonError Reader::error(std::string message) const { return error_prev(std::move(message)); }

JsonError Reader::invalid_length(uint64_t n, std::string_view expected) const {
    return error_prev("invalid length " + std::to_string(n) + ", expected " +
                      std::string(expected));
}

// Called right after next_key, this points at the closing quote of the key, because the colon has
// not been consumed yet.
JsonError Reader::unknown_field(std::string_view key,
                                std::initializer_list<std::string_view> fields) const {
    std::string m = "unknown field `" + std::string(key) + "`, ";
    m += fields.size() == 0 ? "there are no fields" : "expected " + one_of(fields);
    return error_prev(std::move(m));
}

JsonError Reader::unknown_variant(std::string_view value,
                                  std::initializer_list<std::string_view> variants) const {
    std::string m = "unknown variant `" + std::string(value) + "`, ";
    m += variants.size() == 0 ? "there are no variants" : "expected " + one_of(variants);
    return error_prev(std::move(m));
}

JsonError Reader::duplicate_field(std::string_view key) const {
    return error_prev("duplicate field `" + std::string(key) + "`");
}

JsonError Reader::missing_field(std::string_view key) const {
    return error_prev("missing field `" + std::string(key) + "`");
}

JsonResult<void> Reader::take_colon() {
    skip_ws();
    if (at_end()) return err(error_prev("EOF while parsing an object"));
    if (cur() != ':') return err(error_next("expected `:`"));
    ++pos_;
    colon_pending_ = false;
    return {};
}

// Leaves the position on the first byte of the value, so callers may use cur() straight away. A
// colon owed by next_key is taken here, which is why each typed read and skip_value start with
// this call. Calling it again is harmless: the flag is cleared and the whitespace is gone. Only
// the first byte is judged, so "nul" counts as Null and fails later in parse_literal.
JsonResult<Kind> Reader::peek() {
    if (colon_pending_) KORVEL_TRY(take_colon());
    skip_ws();
    if (at_end()) return err(error_prev("EOF while parsing a value"));
    switch (cur()) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (cur() == '-' || is_digit(cur())) return Kind::Number;
            return err(error_next("expected value"));
    }
}

// Consumes the offending scalar so that the message can quote it and the position falls on its
// last byte. If that scalar is itself malformed, its syntax error is returned instead. Arrays and
// objects are not parsed; the error points at their opening bracket.
JsonError Reader::invalid_type(std::string_view expected) {
    auto kind = peek();
    if (!kind) return kind.error();
    std::string found;
    switch (*kind) {
        case Kind::Null: {
            auto r = parse_literal("null");
            if (!r) return r.error();
            found = "null";
            break;
        }
        case Kind::Bool: {
            bool t = cur() == 't';
            auto r = parse_literal(t ? "true" : "false");
            if (!r) return r.error();
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::String: {
            std::string s;
            auto r = parse_string(&s);
            if (!r) return r.error();
            found = "string " + debug_quoted(s);
            break;
        }
        case Kind::Number: {
            auto r = parse_number(nullptr);
            if (!r) return r.error();
            found = describe_number(*r);
            break;
        }
        case Kind::Array:
            return error_next("invalid type: sequence, expected " + std::string(expected));
        case Kind::Object:
            return error_next("invalid type: map, expected " + std::string(expected));
    }
    return error_prev("invalid type: " + found + ", expected " + std::string(expected));
}

// depth_ counts down the levels left, and the container that brings it to zero is refused: a count
// of 3 admits two nested levels. The bracket is consumed first so that the error points at it.
JsonResult<void> Reader::open() {
    ++pos_;
    if (--depth_ == 0) return err(error_prev("recursion limit exceeded"));
    first_ = true;
    return {};
}

JsonResult<void> Reader::begin_object(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::Object) return err(invalid_type(expected));
    return open();
}

// When this returns false, the position is on a non-space byte inside the input, so callers use
// cur() without another end check. On a match the nesting level is given back, and first_ becomes
// false because the closed container is now an entry of its parent: after the inner array in "[[]
// 1]" a comma is required.
JsonResult<bool> Reader::take_close(char close_char, const char* eof_message) {
    skip_ws();
    if (at_end()) return err(error_prev(eof_message));
    if (cur() != close_char) return false;
    ++pos_;
    ++depth_;
    first_ = false;
    return true;
}

// Tries the closing bracket before the comma, so an empty container ends at once. In "[1,2]" the
// first call returns true without a comma, the second takes the comma, and the third takes the
// bracket and returns false. True leaves the position on the first byte of the entry. first_ is
// cleared by reading that entry, not here.
JsonResult<bool> Reader::next_entry(char close_char, const char* eof_message,
                                    const char* sep_message) {
    if (KORVEL_TRY(take_close(close_char, eof_message))) return false;
    if (!first_) {
        if (cur() != ',') return err(error_next(sep_message));
        ++pos_;
        skip_ws();
        if (at_end()) return err(error_prev(eof_message));
        if (cur() == close_char) return err(error_next("trailing comma"));
    }
    return true;
}

// An empty key "" comes back as a present but empty string, distinct from the nothing that marks
// the end of the object.
JsonResult<std::optional<std::string>> Reader::next_key() {
    std::string key;
    if (!KORVEL_TRY(next_key(key))) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(key));
}

JsonResult<bool> Reader::next_key(std::string& key) {
    if (!KORVEL_TRY(next_entry('}', "EOF while parsing an object", "expected `,` or `}`"))) {
        return false;
    }
    if (cur() != '"') return err(error_next("key must be a string"));
    // parse_string appends, so the old key must go first. When the object has ended, this is not
    // reached and the caller's string keeps its former content.
    key.clear();
    KORVEL_TRY(parse_string(&key));
    // The ":" is taken when the value is read, so a caller may refuse the key first.
    colon_pending_ = true;
    first_ = false;
    return true;
}

// Ends a container whose entries the caller has finished reading. Use it in place of the step that
// would return false, not after it: that step has already taken the bracket, and a second close
// would act on the parent. With one element read, "[1,2]" gives "trailing characters", "[1,]"
// gives "trailing comma" and "[1 2]" gives the separator message.
JsonResult<void> Reader::close(char close_char, const char* eof_message, const char* sep_message) {
    if (KORVEL_TRY(take_close(close_char, eof_message))) return {};
    if (cur() == ',' && !first_) {
        ++pos_;
        skip_ws();
        if (!at_end() && cur() == close_char) return err(error_next("trailing comma"));
        return err(error_next("trailing characters"));
    }
    return err(error_next(first_ ? "trailing characters" : sep_message));
}

JsonResult<void> Reader::end_object() {
    return close('}', "EOF while parsing an object", "expected `,` or `}`");
}

JsonResult<void> Reader::begin_array(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::Array) return err(invalid_type(expected));
    return open();
}

JsonResult<bool> Reader::next_element() {
    return next_entry(']', "EOF while parsing a list", "expected `,` or `]`");
}

JsonResult<void> Reader::end_array() {
    return close(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Doesn't look at what follows the word: in "nullx" the x is refused by the next step that expects
// a comma, a closing bracket or the end of input.
JsonResult<void> Reader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return err(error_prev("EOF while parsing a value"));
        if (cur() != c) return err(error_next("expected ident"));
        ++pos_;
    }
    first_ = false;
    return {};
}

JsonResult<void> Reader::read_null(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::Null) return err(invalid_type(expected));
    return parse_literal("null");
}

JsonResult<bool> Reader::read_bool(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::Bool) return err(invalid_type(expected));
    // Taken before parse_literal moves the position past the word.
    bool t = cur() == 't';
    KORVEL_TRY(parse_literal(t ? "true" : "false"));
    return t;
}

JsonResult<std::string> Reader::read_string(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::String) return err(invalid_type(expected));
    std::string s;
    KORVEL_TRY(parse_string(&s));
    return s;
}

// Expects the position on the opening quote. A null `out` checks the string without building it.
// Unescaped bytes are copied in runs: `run` marks the first byte not yet copied. For "ab\ncd" the
// backslash flushes ab, the newline is pushed, and the closing quote flushes cd. On an error,
// `out` may already hold part of the text.
JsonResult<void> Reader::parse_string(std::string* out) {
    ++pos_;  // opening quote
    size_t run = pos_;
    auto flush = [&] {
        if (out) out->append(in_.data() + run, pos_ - run);
    };
    for (;;) {
        // Printable ASCII other than the quote and the backslash needs no check beyond its byte.
        const char* p = in_.data() + pos_;
        const char* const end = in_.data() + in_.size();
        while (p != end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
        pos_ = static_cast<size_t>(p - in_.data());
        if (at_end()) return err(error_prev("EOF while parsing a string"));
        auto c = static_cast<unsigned char>(cur());
        if (c == '"') {
            flush();
            ++pos_;
            first_ = false;
            return {};
        }
        if (c == '\\') {
            // Must come before the position moves, or the backslash would be copied too.
            flush();
            ++pos_;
            if (at_end()) return err(error_prev("EOF while parsing a string"));
            char e = cur();
            ++pos_;
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                // Leaves `simple` at zero, which selects the hex branch below; none of the
                // one-letter escapes yields a zero byte.
                case 'u': break;
                default: return err(error_prev("invalid escape"));
            }
            if (simple) {
                if (out) out->push_back(simple);
            } else {
                // Moves one digit at a time so that an error points at the exact character that
                // isn't hex.
                auto hex4 = [&]() -> JsonResult<uint32_t> {
                    uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (at_end()) return err(error_prev("EOF while parsing a string"));
                        int h = hex::digit_value(cur());
                        if (h < 0) return err(error_next("invalid escape"));
                        v = v * 16 + static_cast<uint32_t>(h);
                        ++pos_;
                    }
                    return v;
                };
                uint32_t cp = KORVEL_TRY(hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return err(error_prev("lone trailing surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Near the end of input the slice is shorter than two bytes and simply
                    // compares unequal.
                    if (in_.substr(pos_, 2) != "\\u") {
                        return err(error_prev("lone leading surrogate in hex escape"));
                    }
                    pos_ += 2;
                    uint32_t lo = KORVEL_TRY(hex4());
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        return err(error_prev("lone leading surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) utf8::append(*out, cp);
            }
            run = pos_;
            continue;
        }
        if (c < 0x20) {
            return err(error_next(
                "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Only bytes from 0x80 up get this far. A valid sequence is stepped over and stays in the
        // current run, so it is copied unchanged.
        size_t n = utf8::sequence_length(in_.substr(pos_));
        if (n == 0) return err(error_next("invalid unicode code point"));
        pos_ += n;
    }
}

// Expects a minus sign or a digit at the position, as peek has established. Non-negative integers
// become U64 and negative ones I64. Fractions, exponents, "-0" and integers too large for those
// types become F64. `text`, when given, receives the number as spelled in the input.
JsonResult<Number> Reader::parse_number(std::string_view* text) {
    const size_t start = pos_;
    {
        // Most numbers are short integers: at most 18 digits, no leading zero, no fraction or
        // exponent, not "-0". They are read in one pass; anything else takes the full path.
        const char* const begin = in_.data() + pos_;
        const char* const end = in_.data() + in_.size();
        const bool minus = *begin == '-';
        const char* const first = begin + (minus ? 1 : 0);
        const char* p = first;
        uint64_t v = 0;
        // Reading up to 19 digits shows that a number is too long for this path, and 19 digits
        // still can't overflow 64 unsigned bits. The 18 accepted also fit a signed value, so the
        // negation below cannot overflow.
        while (p != end && p - first < 19 && is_digit(*p)) {
            v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        }
        const size_t count = static_cast<size_t>(p - first);
        const bool plain = count > 0 && count < 19 &&
                           (p == end || (!is_digit(*p) && *p != '.' && *p != 'e' && *p != 'E'));
        // Inputs such as "007" or a lone "-" fail here and get their error from the full path.
        if (plain && !(*first == '0' && count > 1) && !(minus && v == 0)) {
            pos_ = static_cast<size_t>(p - in_.data());
            if (text) *text = in_.substr(start, pos_ - start);
            first_ = false;
            Number n;
            if (minus) {
                n.type = Number::Type::I64;
                n.i = -static_cast<int64_t>(v);
            } else {
                // `type` is left at its default, which has to be U64 for this result to match the
                // full path.
                n.u = v;
            }
            return n;
        }
    }
    bool neg = false;
    if (cur() == '-') {
        neg = true;
        ++pos_;
    }
    auto digits = [&] {
        while (!at_end() && is_digit(cur())) ++pos_;
    };
    auto need_digit = [&]() -> JsonResult<void> {
        if (at_end()) return err(error_prev("EOF while parsing a value"));
        if (!is_digit(cur())) return err(error_next("invalid number"));
        return {};
    };
    KORVEL_TRY(need_digit());
    const size_t int_begin = pos_;
    if (cur() == '0') {
        ++pos_;
        if (!at_end() && is_digit(cur())) return err(error_next("invalid number"));
    } else {
        digits();
    }
    const size_t int_end = pos_;
    bool integral = true;
    // Stays equal to int_end when there is no fraction, so the search for leading zeros further
    // down finds nothing to scan.
    size_t frac_end = pos_;
    if (!at_end() && cur() == '.') {
        ++pos_;
        KORVEL_TRY(need_digit());
        digits();
        frac_end = pos_;
        integral = false;
    }
    int64_t exp10 = 0;
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
        ++pos_;
        bool exp_neg = false;
        if (!at_end() && (cur() == '+' || cur() == '-')) {
            exp_neg = cur() == '-';
            ++pos_;
        }
        KORVEL_TRY(need_digit());
        while (!at_end() && is_digit(cur())) {
            // Stops growing once it reaches a million, so a very long exponent can't overflow,
            // while its remaining digits are still consumed.
            if (exp10 < 1000000) exp10 = exp10 * 10 + (cur() - '0');
            ++pos_;
        }
        if (exp_neg) exp10 = -exp10;
        integral = false;
    }
    const std::string_view t = in_.substr(start, pos_ - start);
    if (text) *text = t;
    first_ = false;

    Number n;
    if (integral) {
        uint64_t v = 0;
        bool overflow = false;
        for (size_t i = int_begin; i < int_end; ++i) {
            auto d = static_cast<uint64_t>(in_[i] - '0');
            // Tests before multiplying, since a wrapped result could look valid. With v at
            // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum, and a 6 is
            // caught as overflow.
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!overflow && !neg) {
            n.type = Number::Type::U64;
            n.u = v;
            return n;
        }
        // Allows a magnitude of 2^63 because -9223372036854775808 fits int64_t. Subtracting in
        // unsigned arithmetic avoids negating a signed value that has no positive counterpart.
        // Zero is left out so that "-0" goes on to F64 and keeps its sign.
        if (!overflow && v != 0 && v <= (uint64_t{1} << 63)) {
            n.type = Number::Type::I64;
            n.i = static_cast<int64_t>(uint64_t{0} - v);
            return n;
        }
    }
    n.type = Number::Type::F64;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n.f);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range is either an overflow (an error) or an underflow to zero: decide by the
        // decimal exponent of the first significant digit.
        int64_t lead;
        // `lead` is the power of ten of the first significant digit. "1e400" gives 0 + 400, an
        // overflow; "0.001e-400" gives -3 - 400, an underflow. The sign of the sum is enough,
        // because values near 1 are never out of range for a double.
        if (in_[int_begin] != '0') {
            lead = static_cast<int64_t>(int_end - int_begin) - 1;
        } else {
            lead = -1;
            for (size_t i = int_end + 1; i < frac_end && in_[i] == '0'; ++i) --lead;
        }
        if (lead + exp10 >= 0) return err(error_prev("number out of range"));
        n.f = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        return err(error_prev("invalid number"));
    }
    return n;
}

JsonResult<Number> Reader::read_number(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::Number) return err(invalid_type(expected));
    return parse_number(nullptr);
}

// Keeps the spelling that a conversion would lose, so 1.10 stays "1.10". The number is still fully
// parsed, and 1e400 is refused. The result is a view and must not outlive the input.
JsonResult<std::string_view> Reader::read_number_text(std::string_view expected) {
    Kind k = KORVEL_TRY(peek());
    if (k != Kind::Number) return err(invalid_type(expected));
    std::string_view text;
    KORVEL_TRY(parse_number(&text));
    return text;
}

// A float where an integer was asked is the wrong type; an integer outside the range a wrong value.
JsonError Reader::out_of_range(const Number& n, std::string_view expected) const {
    // The number is already consumed, so the error falls on its last character. Asking for a
    // uint8_t, 300 is an invalid value and 3.0 an invalid type.
    std::string why = n.type == Number::Type::F64 ? "invalid type: " : "invalid value: ";
    return error_prev(why + describe_number(n) + ", expected " + std::string(expected));
}

// Negative numbers arrive as I64, and "-0", "3.0" and "1e2" as F64, so the type test refuses them
// all.
JsonResult<uint64_t> Reader::read_unsigned(uint64_t max, std::string_view expected) {
    Number n = KORVEL_TRY(read_number(expected));
    if (n.type == Number::Type::U64 && n.u <= max) return n.u;
    return err(out_of_range(n, expected));
}

JsonResult<int64_t> Reader::read_signed(int64_t min, int64_t max, std::string_view expected) {
    Number n = KORVEL_TRY(read_number(expected));
    switch (n.type) {
        case Number::Type::U64:
            // Compares as unsigned before the cast, because a value above the int64_t maximum
            // would turn negative and could then pass the lower bound.
            if (n.u <= static_cast<uint64_t>(std::max<int64_t>(max, 0)) &&
                static_cast<int64_t>(n.u) >= min) {
                return static_cast<int64_t>(n.u);
            }
            break;
        case Number::Type::I64:
            if (n.i >= min && n.i <= max) return n.i;
            break;
        case Number::Type::F64: break;
    }
    return err(out_of_range(n, expected));
}

JsonResult<uint64_t> Reader::read_u64(std::string_view expected) {
    return read_unsigned(std::numeric_limits<uint64_t>::max(), expected);
}
// Here and in the narrower reads below, the cast loses nothing because the range has been checked
// first.
JsonResult<uint32_t> Reader::read_u32(std::string_view expected) {
    return static_cast<uint32_t>(
        KORVEL_TRY(read_unsigned(std::numeric_limits<uint32_t>::max(), expected)));
}
JsonResult<uint16_t> Reader::read_u16(std::string_view expected) {
    return static_cast<uint16_t>(
        KORVEL_TRY(read_unsigned(std::numeric_limits<uint16_t>::max(), expected)));
}
JsonResult<uint8_t> Reader::read_u8(std::string_view expected) {
    return static_cast<uint8_t>(
        KORVEL_TRY(read_unsigned(std::numeric_limits<uint8_t>::max(), expected)));
}
JsonResult<int64_t> Reader::read_i64(std::string_view expected) {
    return read_signed(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       expected);
}
JsonResult<int32_t> Reader::read_i32(std::string_view expected) {
    return static_cast<int32_t>(KORVEL_TRY(read_signed(
        std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), expected)));
}
JsonResult<int8_t> Reader::read_i8(std::string_view expected) {
    return static_cast<int8_t>(KORVEL_TRY(read_signed(
        std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max(), expected)));
}

// Accepts integers as well as floats; large integers are rounded as in as_double.
JsonResult<double> Reader::read_f64(std::string_view expected) {
    Number n = KORVEL_TRY(read_number(expected));
    return n.as_double();
}

// Too large for a float isn't an error: 1e39 reads as infinity. Too large for a double is one, so
// 1e400 fails in parse_number.
JsonResult<float> Reader::read_f32(std::string_view expected) {
    return narrow_to_f32(KORVEL_TRY(read_f64(expected)));
}

// Checks the syntax of what it skips as strictly as a read would. The recursion is bounded because
// each container goes through open() and its depth limit. The loops need no end call, since the
// step that returns false has consumed the closing bracket.
JsonResult<void> Reader::skip_value() {
    Kind k = KORVEL_TRY(peek());
    switch (k) {
        case Kind::Null: return parse_literal("null");
        case Kind::Bool: return parse_literal(cur() == 't' ? "true" : "false");
        case Kind::String: return parse_string(nullptr);
        case Kind::Number: {
            KORVEL_TRY(parse_number(nullptr));
            return {};
        }
        case Kind::Array:
            KORVEL_TRY(open());
            while (KORVEL_TRY(next_element())) KORVEL_TRY(skip_value());
            return {};
        case Kind::Object:
            KORVEL_TRY(open());
            while (KORVEL_TRY(next_key())) KORVEL_TRY(skip_value());
            return {};
    }
    return {};
}

// The first peek takes any owed colon and whitespace, so `start` is on the value itself: for the
// key in {"a" : [1, 2] } the result is "[1, 2]". It is a view into the input, not a copy.
JsonResult<std::string_view> Reader::capture_value() {
    KORVEL_TRY(peek());
    size_t start = pos_;
    KORVEL_TRY(skip_value());
    return in_.substr(start, pos_ - start);
}

// Call this after the top-level value. Whitespace may follow it, but in "1 2" the 2 is an error.
JsonResult<void> Reader::finish() {
    skip_ws();
    if (!at_end()) return err(error_next("trailing characters"));
    return {};
}

}  // namespace korvel::json
