// The tagged JSON form of property maps and values as the storage engine keeps them.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/value.h"

namespace korvel::record_json {

// Appends the map as a compact JSON object, keys ascending. Cannot fail.
void serialize_property_map(const PropertyMap& map, std::string& out);
// Reads one JSON object into a map; a repeated key keeps its later value.
json::JsonResult<PropertyMap> deserialize_property_map(json::Reader& reader);
// A whole document holding one object (whitespace around it allowed, nothing else).
json::JsonResult<PropertyMap> properties_from_slice(std::string_view bytes);
// A whole document holding one value (whitespace around it allowed, nothing else).
json::JsonResult<Value> value_from_slice(std::string_view bytes);

}  // namespace korvel::record_json
