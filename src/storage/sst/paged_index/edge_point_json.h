// The property map carried by an edge-point value: one JSON object of tagged values, with only
// JSON whitespace after it.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json/json_reader.h"
#include "core/value.h"

namespace korvel::edge_point {

json::JsonResult<PropertyMap> decode_properties_json(std::string_view bytes);
// "edge-point properties decode: {json error}"
StorageError decode_error(const JsonError& e);

}  // namespace korvel::edge_point
