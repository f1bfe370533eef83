/*
 * Decides whether one live edge, taken alone, fits the writer's page, entry and sidecar limits,
 * and words the refusal if it does not. check_edge_properties does the arithmetic on a JSON length
 * and returns the first refusal, built by the small text functions. edge_limit_refusal applies it
 * to a whole edge, going from a cheap upper bound to the exact size before it looks for the
 * property to name.
 */
#include "storage/sst/edges/edge_row_limits.h"

#include "core/record_json.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/edges/edge_writer.h"
#include "storage/sst/edges/property_pages.h"

namespace korvel::edges {

// A variable that is unset or does not parse comes back as 0, which the checks below read as no
// limit.
EdgePointLimits EdgePointLimits::from_env() {
    return EdgePointLimits{edge_point_limit("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES"),
                           edge_point_limit("KORVEL_EDGE_POINT_MAX_SST_BYTES")};
}

std::string property_page_text(std::string_view column, uint64_t decoded_bytes) {
    return "edge property '" + std::string(column) + "' page requires " + std::to_string(decoded_bytes) +
           " decoded bytes, above " + std::to_string(edge_props::kMaxDecodedPage);
}

std::string point_entry_text(uint64_t limit, std::string_view edge_type) {
    return "encoded edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=" + std::to_string(limit) +
           " for " + std::string(edge_type);
}

std::string point_sidecar_text(uint64_t limit, std::string_view edge_type) {
    return "edge point sidecar exceeds KORVEL_EDGE_POINT_MAX_SST_BYTES=" + std::to_string(limit) + " for " +
           std::string(edge_type);
}

std::optional<std::string> check_edge_properties(const EdgePointLimits& limits, std::string_view edge_type,
                                                 std::string_view largest_property,
                                                 uint64_t properties_json_bytes) {
    // A page of one row: its row count, the row's flag and length, and the value.
    constexpr uint64_t kLoneRowPage = 4 + 1 + 4;
    // Subtracting on the constant side keeps a huge length from wrapping the sum. A value of
    // exactly kMaxDecodedPage - 9 bytes still fits.
    if (properties_json_bytes > edge_props::kMaxDecodedPage - kLoneRowPage)
        return property_page_text(largest_property, properties_json_bytes + kLoneRowPage);
    const uint64_t counted = edge_point::kRecordHeaderLen + properties_json_bytes + edge_point::kEntryOverhead;
    if (limits.entry_bytes != 0 && limits.entry_bytes < counted) return point_entry_text(limits.entry_bytes, edge_type);
    if (limits.sidecar_bytes != 0 && limits.sidecar_bytes < edge_point::kSidecarBaseEstimate + counted)
        return point_sidecar_text(limits.sidecar_bytes, edge_type);
    return std::nullopt;
}

std::optional<std::string> edge_limit_refusal(const EdgePointLimits& limits, const std::string& edge_type,
                                              const NodeId& src, const NodeId& dst, const PropertyMap& props,
                                              uint64_t record_bytes, EdgeBreachSeen seen) {
    // record_bytes is an upper bound on the JSON length: if it passes, the JSON passes too and
    // nothing is serialized.
    if (!check_edge_properties(limits, edge_type, "", record_bytes)) return std::nullopt;
    std::string json;
    record_json::serialize_property_map(props, json);
    const uint64_t total = json.size();
    // The bound can refuse an edge whose JSON alone fits, so the exact length decides.
    auto refused = check_edge_properties(limits, edge_type, "", total);
    if (!refused) return std::nullopt;
    // Named after its largest property, the one to shrink.
    std::string_view largest;
    size_t largest_size = 0;
    for (const auto& [name, value] : props) {
        json.clear();
        record_json::serialize_property_map(PropertyMap{{name, value}}, json);
        // Each property is measured as a map of its own, name included; on equal sizes the later
        // one wins.
        if (json.size() >= largest_size) {
            largest = name;
            largest_size = json.size();
        }
    }
    // Checked again with the same total so that the page text can name the column; the entry and
    // sidecar texts ignore it.
    if (!largest.empty()) refused = check_edge_properties(limits, edge_type, largest, total);
    const std::string edge = "edge " + edge_type + " " + src.to_string() + " -> " + dst.to_string();
    std::string m = edge;
    if (!largest.empty()) m += " property '" + std::string(largest) + "'";
    m += ": " + *refused;
    if (seen == EdgeBreachSeen::AtFlush)
        m += "; no flush can write this committed edge: tombstone " + edge + " or rewrite it within the limit, "
             "then flush again";
    return m;
}

}  // namespace korvel::edges
