/*
 * Decodes an edge point's property object through the shared record JSON reader and words a failed
 * decode as a storage invariant error.
 */
#include "storage/sst/paged_index/edge_point_json.h"

#include "core/record_json.h"

namespace korvel::edge_point {

json::JsonResult<PropertyMap> decode_properties_json(std::string_view bytes) {
    return record_json::properties_from_slice(bytes);
}

StorageError decode_error(const JsonError& e) {
    return StorageError::invariant("edge-point properties decode: " + e.display());
}

}  // namespace korvel::edge_point
