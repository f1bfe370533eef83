// The limits the edge table writer enforces on one live edge alone, as checks of their own: the
// writer refuses with these texts, and the writer session checks a write against them when it is
// staged, so an edge no flush could write is refused before it is committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace korvel::edges
