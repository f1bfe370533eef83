// StatScalar: a typed minimum or maximum of a property column, written {"type":K,"value":V}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/manifest/data_type.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

struct StatScalar {
    // The declared data type whose value this is: one of the scalar kinds Bool ..
    // TimestampMicrosUtc, never a vector or Json.
    using Kind = DataType::Kind;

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

    // {"type":K,"value":V}; a non-finite float value is written as null.
    void serialize(json::Writer& w) const;
    // Object in either key order ({"value":..,"type":..} too) or [K, V]. Both members required.
    static json::JsonResult<StatScalar> deserialize(json::Reader& r);

    // Same kind, then the kind's value: floats by IEEE equality (NaN never equal, 0.0 == -0.0),
    // texts and bytes byte for byte. Int32 5 differs from Int64 5 and from Date32 5.
    friend bool operator==(const StatScalar& a, const StatScalar& b);
};

// The names a statistic's type may take: the scalar kinds, which lead kDataTypeNames.
inline constexpr std::span<const std::string_view> kStatScalarKindNames(kDataTypeNames, 10);

// Writes `key` with null for none, else the scalar.
void write_stat_field(json::Writer& w, std::string_view key, const std::optional<StatScalar>& v);
// Null (none) or a StatScalar.
json::JsonResult<std::optional<StatScalar>> read_optional_stat(json::Reader& r);

}  // namespace korvel
