// A streaming pull reader over one JSON document held in a byte buffer. Callers drive it token by
// token and build their own types directly; there is no document tree. Every error carries the
// line and column where it was found; messages name what was expected ("f64", "a map", ...).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace korvel::json {

template <class T>
using JsonResult = Result<T, JsonError>;

// The kind of value that starts at the reader's position.
enum class Kind { Null, Bool, String, Number, Array, Object };

// A parsed JSON number. Integer texts become U64 (0..2^64-1) or I64 (-1..-2^63); every other
// number (fraction, exponent, "-0", integers beyond both ranges) becomes F64.
struct Number {
    enum class Type { U64, I64, F64 };
    Type type = Type::U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    double as_double() const;
};

// A double narrowed to single precision, rounding to nearest; beyond the single range an infinity.
float narrow_to_f32(double v);

// Nesting budget: the counter starts here and an array or object that brings it to 0 fails, so
// at most 127 arrays/objects may be open at once.
inline constexpr int kDepthBudget = 128;

class Reader {
public:
    // Reads from `input`, which must outlive the reader.
    explicit Reader(std::string_view input);

    // Skips whitespace and names the kind of the next value without consuming it; fails at end of
    // input or on a byte that cannot start a value.
    JsonResult<Kind> peek();

    // Consumes "{" and enters the object; any other value fails as invalid type naming `expected`.
    JsonResult<void> begin_object(std::string_view expected);
    // Reads the next member's key (unescaped); nullopt after consuming the closing "}". After a
    // key the caller reads or skips exactly one value (its ":" is checked then), or gives up.
    JsonResult<std::optional<std::string>> next_key();
    // As next_key(), into `key` (its buffer is reused); false after consuming the closing "}".
    JsonResult<bool> next_key(std::string& key);
    // Consumes the closing "}"; a further member fails with "trailing characters".
    JsonResult<void> end_object();

    // Consumes "[" and enters the array; any other value fails as invalid type naming `expected`.
    JsonResult<void> begin_array(std::string_view expected);
    // True when another element follows (the caller reads or skips it); false after consuming "]".
    JsonResult<bool> next_element();
    // Consumes the closing "]"; a further element fails with "trailing characters".
    JsonResult<void> end_array();

    // Scalar reads. A value of another kind fails with "invalid type: <found>, expected <kind>";
    // an integer outside the asked range with "invalid value: integer `<n>`, expected <kind>".
    JsonResult<void> read_null(std::string_view expected = "null");
    JsonResult<bool> read_bool(std::string_view expected = "a boolean");
    JsonResult<std::string> read_string(std::string_view expected = "a string");
    JsonResult<Number> read_number(std::string_view expected = "a number");
    // The validated text of the next number, exactly as written.
    JsonResult<std::string_view> read_number_text(std::string_view expected = "a number");
    // An integer in 0..max (floats fail as invalid type, out of range as invalid value).
    JsonResult<uint64_t> read_unsigned(uint64_t max, std::string_view expected);
    // An integer in min..max.
    JsonResult<int64_t> read_signed(int64_t min, int64_t max, std::string_view expected);
    JsonResult<uint64_t> read_u64(std::string_view expected = "u64");
    JsonResult<uint32_t> read_u32(std::string_view expected = "u32");
    JsonResult<uint16_t> read_u16(std::string_view expected = "u16");
    JsonResult<uint8_t> read_u8(std::string_view expected = "u8");
    JsonResult<int64_t> read_i64(std::string_view expected = "i64");
    JsonResult<int32_t> read_i32(std::string_view expected = "i32");
    JsonResult<int8_t> read_i8(std::string_view expected = "i8");
    // Any number as a double; beyond the double range it fails with "number out of range".
    JsonResult<double> read_f64(std::string_view expected = "f64");
    // Any number narrowed to single precision (beyond the single range: an infinity).
    JsonResult<float> read_f32(std::string_view expected = "f32");

    // Skips one whole value, validating it (nesting budget included).
    JsonResult<void> skip_value();
    // Skips one whole value and returns its text (from its first to its last byte).
    JsonResult<std::string_view> capture_value();
    // Succeeds when only whitespace remains; otherwise "trailing characters".
    JsonResult<void> finish();

    // A saved position; reset() returns to it so a caller can read a stretch again.
    struct Mark {
        size_t pos;
        int depth;
        bool first;
        bool colon_pending;
    };
    Mark mark() const { return {pos_, depth_, first_, colon_pending_}; }
    void reset(const Mark& m);

    // Errors at the current position, for callers' own checks.
    JsonError error(std::string message) const;
    // "invalid type: <next value>, expected <expected>"; consumes scalars to describe them.
    JsonError invalid_type(std::string_view expected);
    // "invalid length <n>, expected <expected>".
    JsonError invalid_length(uint64_t n, std::string_view expected) const;
    // "unknown field `<key>`, expected one of `a`, `b`" (or "`a` or `b`", "`a`", no fields).
    JsonError unknown_field(std::string_view key,
                            std::initializer_list<std::string_view> fields) const;
    // "unknown variant `<v>`, expected ..." with the same list wording as unknown_field.
    JsonError unknown_variant(std::string_view value,
                              std::initializer_list<std::string_view> variants) const;
    JsonError duplicate_field(std::string_view key) const;  // "duplicate field `<key>`"
    JsonError missing_field(std::string_view key) const;    // "missing field `<key>`"

private:
    bool at_end() const { return pos_ >= in_.size(); }
    char cur() const { return in_[pos_]; }
    void skip_ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\t' ||
                                     in_[pos_] == '\r'))
            ++pos_;
    }
    JsonError error_next(std::string message) const;
    JsonError error_prev(std::string message) const;
    JsonError error_at(size_t offset, std::string message) const;
    JsonError out_of_range(const Number& n, std::string_view expected) const;
    JsonResult<void> open();
    JsonResult<void> take_colon();
    JsonResult<void> parse_literal(std::string_view word);
    JsonResult<void> parse_string(std::string* out);
    JsonResult<Number> parse_number(std::string_view* text);
    // Consumes the closing byte (false) or, after the first entry, the comma before the next.
    JsonResult<bool> next_entry(char close_char, const char* eof_message, const char* sep_message);
    JsonResult<void> close(char close_char, const char* eof_message, const char* sep_message);
    // After whitespace: consumes `close_char` and leaves the container when it comes next.
    // Fails at end of input with `eof_message`.
    JsonResult<bool> take_close(char close_char, const char* eof_message);

    std::string_view in_;
    size_t pos_ = 0;
    int depth_ = kDepthBudget;
    bool first_ = true;  // no element/member read yet in the innermost open container
    bool colon_pending_ = false;  // a key was read; its ":" comes before the next value
};

// A short description of a list of names: "one of `a`, `b`", "`a` or `b`", "`a`".
std::string one_of(std::initializer_list<std::string_view> names);

}  // namespace korvel::json
