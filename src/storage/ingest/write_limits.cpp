#include "storage/ingest/write_limits.h"

#include "core/record_json.h"
#include "storage/sst/node_props/row_limits.h"

namespace korvel {

StorageResult<void> WriteLimits::check_node(const NodeId& id, const PropertyMap& props) {
    if (!node_limits_) node_limits_ = KORVEL_TRY(NodePropertyLimits::from_env());
    auto breach = KORVEL_TRY(property_pages::check_node_properties(props, *node_limits_));
    if (breach)
        return err(property_pages::property_limit_error(id, breach->property, breach->breach,
                                                        property_pages::BreachSeen::AtWrite));
    return {};
}

StorageResult<void> WriteLimits::check_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                                            const PropertyMap& props, uint64_t record_bytes) {
    if (!edge_limits_) edge_limits_ = edges::EdgePointLimits::from_env();
    // The record holds the properties' JSON: when the whole record fits, so does that.
    if (!edges::check_edge_properties(*edge_limits_, edge_type, "", record_bytes)) return {};
    std::string json;
    record_json::serialize_property_map(props, json);
    const uint64_t total = json.size();
    auto refused = edges::check_edge_properties(*edge_limits_, edge_type, "", total);
    if (!refused) return {};
    // Named after its largest property, the one to shrink.
    std::string_view largest;
    size_t largest_size = 0;
    for (const auto& [name, value] : props) {
        json.clear();
        record_json::serialize_property_map(PropertyMap{{name, value}}, json);
        if (json.size() >= largest_size) {
            largest = name;
            largest_size = json.size();
        }
    }
    if (!largest.empty()) refused = edges::check_edge_properties(*edge_limits_, edge_type, largest, total);
    std::string m = "edge " + edge_type + " " + src.to_string() + " -> " + dst.to_string();
    if (!largest.empty()) m += " property '" + std::string(largest) + "'";
    return err(StorageError::precondition(m + ": " + *refused));
}

}  // namespace korvel
