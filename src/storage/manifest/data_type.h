// DataType: the declared value type of a property. The variant number is a fixed one-byte
// type code (search catalog signatures hash it), so the order never changes.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/manifest/manifest_json.h"

namespace korvel {

struct DataType {
    enum class Kind : uint8_t {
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

    Kind kind = Kind::Bool;
    uint32_t dim = 0;  // vector length; meaningful for FloatVector and Int8Vector only

    static DataType of(Kind k) { return DataType{k, 0}; }
    static DataType float_vector(uint32_t dim) { return DataType{Kind::FloatVector, dim}; }
    static DataType int8_vector(uint32_t dim) { return DataType{Kind::Int8Vector, dim}; }

    bool is_vector() const { return kind == Kind::FloatVector || kind == Kind::Int8Vector; }
    uint8_t code() const { return static_cast<uint8_t>(kind); }
    std::string_view name() const;

    // A name as a JSON string; a vector as {"FloatVector":{"dim":N}} (or "Int8Vector").
    void serialize(json::Writer& w) const;
    // Also accepts {"Int64":null} for the variants without data and {"FloatVector":[N]}.
    static json::JsonResult<DataType> deserialize(json::Reader& r);

    // Same variant and, for the vector variants, the same dim.
    friend bool operator==(const DataType& a, const DataType& b) {
        return a.kind == b.kind && (!a.is_vector() || a.dim == b.dim);
    }
};

inline constexpr std::string_view kDataTypeNames[] = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8",
    "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Int8Vector", "Json"};

}  // namespace korvel
