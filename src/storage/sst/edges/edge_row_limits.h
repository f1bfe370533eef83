// The limits the edge table writer enforces on one live edge alone, as checks of their own: the
// writer refuses with these texts, and the writer session checks a write against them when it is
// staged, so an edge no flush could write is refused before it is committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "core/value.h"

namespace korvel::edges {

// The edge-point limits read from KORVEL_EDGE_POINT_MAX_ENTRY_BYTES and
// KORVEL_EDGE_POINT_MAX_SST_BYTES (0: no limit).
struct EdgePointLimits {
    uint64_t entry_bytes = 0;
    uint64_t sidecar_bytes = 0;
    static EdgePointLimits from_env();
};

// The refusals, as the writer gives them.
std::string property_page_text(std::string_view column, uint64_t decoded_bytes);
std::string point_entry_text(uint64_t limit, std::string_view edge_type);
std::string point_sidecar_text(uint64_t limit, std::string_view edge_type);

// One live edge whose properties are `properties_json_bytes` of tagged JSON: every property
// column takes a part of that object (the undeclared members, or one declared value), which must
// fit one decoded page; its edge-point record must fit the entry limit and, alone, the sidecar
// limit. The first refusal, or none. A value that fits is within the limits whatever the
// edge type declares.
std::optional<std::string> check_edge_properties(const EdgePointLimits& limits, std::string_view edge_type,
                                                 std::string_view largest_property,
                                                 uint64_t properties_json_bytes);

// One edge's properties against the checks above, when its stored record is `record_bytes` long
// (the properties' JSON is part of it, so a short record costs nothing more): the refusal naming
// the edge, its largest property and the writer's text, or none. At a flush the edge is already
// committed, and the text says how to get the namespace flushing again.
enum class EdgeBreachSeen { AtWrite, AtFlush };
std::optional<std::string> edge_limit_refusal(const EdgePointLimits& limits, const std::string& edge_type,
                                              const NodeId& src, const NodeId& dst, const PropertyMap& props,
                                              uint64_t record_bytes, EdgeBreachSeen seen);

}  // namespace korvel::edges
