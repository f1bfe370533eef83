// DataType: the declared value type of a property: its kind (a fixed one-byte type code) and,
// for vectors, the dimension.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/stat_scalar.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

struct DataType {
    using Kind = DataTypeKind;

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



}  // namespace korvel
