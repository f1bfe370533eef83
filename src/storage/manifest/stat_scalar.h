// The JSON form of a StatScalar in the manifest: {"type":K,"value":V}.
#pragma once

#include <optional>
#include <string_view>

#include "core/stat_scalar.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

struct StatScalarJson {
    // {"type":K,"value":V}; a non-finite float value is written as null.
    static void write(json::Writer& w, const StatScalar& s);
    // Object in either key order ({"value":..,"type":..} too) or [K, V]. Both members required.
    static json::JsonResult<StatScalar> read(json::Reader& r);
};

// Writes `key` with null for none, else the scalar.
void write_stat_field(json::Writer& w, std::string_view key, const std::optional<StatScalar>& v);
// Null (none) or a StatScalar.
json::JsonResult<std::optional<StatScalar>> read_optional_stat(json::Reader& r);

}  // namespace korvel
