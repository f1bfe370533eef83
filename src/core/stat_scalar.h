// StatScalar: a typed scalar of the catalog statistics (a column's minimum or maximum) and the
// operand of a scan's property filter term. Its kinds are the scalar data types; the kind
// numbers are the data types' fixed one-byte codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

// The declared value type of a property. The number is a fixed one-byte type code (search
// catalog signatures hash it), so the order never changes.
enum class DataTypeKind : uint8_t {
    Bool = 0,
    Int32 = 1,
    Int64 = 2,
    Float32 = 3,
    Float64 = 4,
    Utf8 = 5,
    LargeUtf8 = 6,
    Binary = 7,
    Date32 = 8,
    TimestampMicrosUtc = 9,
    FloatVector = 10,
    Int8Vector = 11,
    Json = 12,
};

inline constexpr std::string_view kDataTypeNames[] = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8",
    "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Int8Vector", "Json"};

struct StatScalar {
    // One of the scalar kinds Bool .. TimestampMicrosUtc, never a vector or Json.
    using Kind = DataTypeKind;

    Kind kind = Kind::Bool;
    bool b = false;     // Bool
    int64_t i = 0;      // Int32, Date32 (within 32 bits), Int64, TimestampMicrosUtc
    double f = 0;       // Float64, and Float32 held exactly
    std::string bytes;  // Utf8, LargeUtf8 (text), Binary

    static StatScalar boolean(bool v);
    static StatScalar int32(int32_t v);
    static StatScalar int64(int64_t v);
    static StatScalar date32(int32_t days);
    static StatScalar timestamp_micros(int64_t micros);
    static StatScalar utf8(std::string v);
    static StatScalar large_utf8(std::string v);
    static StatScalar binary(std::string v);
    // Float bounds are kept over finite values only: NaN and the infinities give none, since a
    // non-finite value has no JSON form that reads back.
    static std::optional<StatScalar> float32(float v);
    static std::optional<StatScalar> float64(double v);

    float f32() const { return static_cast<float>(f); }
    std::string_view kind_name() const;
    // False only for a float kind holding NaN or an infinity.
    bool is_finite() const;

    // Same kind, then the kind's value: floats by IEEE equality (NaN never equal, 0.0 == -0.0),
    // texts and bytes byte for byte. Int32 5 differs from Int64 5 and from Date32 5.
    friend bool operator==(const StatScalar& a, const StatScalar& b);
};

// The names a statistic's type may take: the scalar kinds, which lead kDataTypeNames.
inline constexpr std::span<const std::string_view> kStatScalarKindNames(kDataTypeNames, 10);

}  // namespace korvel
