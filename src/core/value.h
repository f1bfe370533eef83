// Value: the stored value of one node or edge property, and PropertyMap, the byte-ordered map of
// them. The variant index is a stored tag (binary encodings use it), so the order is fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/json_reader.h"

namespace korvel {

class Value;

// Keys ascending by their bytes (std::string compares as unsigned bytes, shorter prefix first).
using PropertyMap = std::map<std::string, Value, std::less<>>;
using ValueList = std::vector<Value>;

// Payload types that would otherwise be indistinguishable inside the variant.
struct ByteString {
    std::string bytes;
    friend bool operator==(const ByteString&, const ByteString&) = default;
};
// An int8-quantised float vector: element i stands for codes[i] * scale.
struct Int8Vector {
    std::vector<int8_t> codes;
    float scale = 0;
    friend bool operator==(const Int8Vector&, const Int8Vector&) = default;
};
// Days since 1970-01-01.
struct DateDays {
    int32_t days = 0;
    friend bool operator==(const DateDays&, const DateDays&) = default;
};
// Microseconds since 1970-01-01T00:00:00 UTC.
struct DateTimeMicros {
    int64_t micros = 0;
    friend bool operator==(const DateTimeMicros&, const DateTimeMicros&) = default;
};

class Value {
public:
    // The variant number, 0..11.
    enum class Kind : uint8_t {
        Null, Bool, I64, F64, Str, Bytes, Vec, VecI8, Date, DateTime, List, Map
    };
    using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, ByteString,
                                 std::vector<float>, Int8Vector, DateDays, DateTimeMicros,
                                 ValueList, PropertyMap>;

    Value() = default;  // Null
    explicit Value(Variant v) : v_(std::move(v)) {}

    static Value null() { return Value(); }
    static Value boolean(bool v) { return Value(Variant(std::in_place_index<1>, v)); }
    static Value i64(int64_t v) { return Value(Variant(std::in_place_index<2>, v)); }
    static Value f64(double v) { return Value(Variant(std::in_place_index<3>, v)); }
    static Value str(std::string v) { return Value(Variant(std::in_place_index<4>, std::move(v))); }
    static Value bytes(std::string v) { return Value(Variant(ByteString{std::move(v)})); }
    static Value vec(std::vector<float> v) { return Value(Variant(std::move(v))); }
    static Value vec_i8(std::vector<int8_t> codes, float scale) {
        return Value(Variant(Int8Vector{std::move(codes), scale}));
    }
    static Value date(int32_t days) { return Value(Variant(DateDays{days})); }
    static Value date_time(int64_t micros) { return Value(Variant(DateTimeMicros{micros})); }
    static Value list(ValueList v) { return Value(Variant(std::move(v))); }
    static Value map(PropertyMap v) { return Value(Variant(std::move(v))); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return v_.index() == 0; }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    // The payload when this value holds a T, else nullptr.
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // Appends the tagged JSON text (compact; NaN/infinite F64 as null). Cannot fail.
    void serialize(std::string& out) const;
    // Reads one value at the reader's position (the reader's error on failure).
    static json::JsonResult<Value> deserialize(json::Reader& reader);

    // Structural text for diagnostics and user messages: I64(-5), Str("a"), Map({"a": I64(1)}).
    std::string debug() const;
    void append_debug(std::string& out) const;

    // Structural equality (floats by ==, so NaN != NaN and 0.0 == -0.0).
    friend bool operator==(const Value&, const Value&) = default;

private:
    Variant v_;
};

// Debug texts of payloads shared with the query values: "[1, 255]", "[0.5, 1.0]",
// "{ codes: [1, -2], scale: 0.5 }".
void append_debug_payload(std::string& out, const ByteString& b);
void append_debug_payload(std::string& out, const std::vector<float>& v);
void append_debug_payload(std::string& out, const Int8Vector& q);

// Debug text of a property map: {"a": I64(1), "b": Null}.
void append_debug(std::string& out, const PropertyMap& map);

// The vector finite rule shared by writers and readers: the refusal text for element `i` of a
// float vector, or for an int8 vector's scale, or nothing when the float is finite.
std::optional<std::string> non_finite_element(size_t i, float f);
std::optional<std::string> non_finite_scale(float scale);

// Refuses a value built from outside input whose JSON form could not be read back: a float
// vector with a NaN or infinite element, an int8 vector with a non-finite scale, or a string or
// map key that is not valid UTF-8, anywhere inside lists and maps, or, taken as a property of a
// record, nested deeper than the reader opens. CoreError::Type names the offending value.
CoreResult<void> check_storable(const Value& v);
CoreResult<void> check_storable(const PropertyMap& map);

}  // namespace korvel
