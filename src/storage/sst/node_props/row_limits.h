// The limits the pages writer enforces on one node's properties, as checks of their own: the
// writer applies the name and value checks to every row it takes (and the count and catalog ones
// to the whole object), and the writer session applies them all to one node when a write is
// staged, so a write the flush could never put in a table is refused before it is committed. One
// owner per limit: both sides call these functions and show the same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/sst/node_props/limits.h"

namespace korvel::property_pages {

// A refusal: the writer's own text (without the "precondition failed: " of its display) and the
// variable that sets the limit (null for a bound of the format itself).
struct LimitBreach {
    std::string text;
    const char* variable = nullptr;
};

// The writer's sort memory for cells: the configured memory less the headroom it keeps back.
uint64_t sort_budget_bytes(const NodePropertyLimits& limits);

// The name of a property: 1..=max_name_bytes bytes, and one sort cell of it must fit the
// two-way merge of the writer's sort memory.
std::optional<LimitBreach> check_property_name(std::string_view name, const NodePropertyLimits& limits);

// The encoded size of a non-null value (see measure_value), or its refusal. An Invariant failure
// of the measure is returned as the error.
StorageResult<Result<uint64_t, LimitBreach>> measure_property_value(const Value& value,
                                                                    const NodePropertyLimits& limits);

// The refusals of the object's property count and catalog size (the writer checks these for
// the whole object as well).
std::string property_count_text(const NodePropertyLimits& limits);
std::string catalog_bytes_text(uint64_t at_least, const NodePropertyLimits& limits);

// What one node alone needs of the object: its number of properties, and the catalog bytes of
// their entries. The property named is the first one past the limit.
struct PropertyBreach {
    std::string property;
    LimitBreach breach;
};
std::optional<PropertyBreach> check_property_count(const PropertyMap& props, const NodePropertyLimits& limits);

// Every check above over one node's properties: the count first, then each property in name
// order, its name, then its value.
StorageResult<std::optional<PropertyBreach>> check_node_properties(const PropertyMap& props,
                                                                   const NodePropertyLimits& limits);

// The Precondition a refusal becomes, naming the node, the property and the limit. At a flush the
// write is already committed, so the text also says how to get the namespace flushing again.
enum class BreachSeen { AtWrite, AtFlush };
StorageError property_limit_error(const NodeId& node, std::string_view property, const LimitBreach& breach,
                                  BreachSeen seen);

}  // namespace korvel::property_pages
