// Which tables of one group (one kind and scope, manifest order) a compaction merges and at
// which level the result lands. Pure: reads descriptors and settings, changes nothing. Plans
// point into the caller's descriptors, which must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/sst_descriptor.h"

namespace korvel::compact {

using TableGroup = std::vector<const SstDescriptor*>;

struct LeveledPlan {
    std::vector<const SstDescriptor*> inputs;  // level 0 first, then level by level, group order within
    uint32_t output_level = 0;
    // The output level is at or below the deepest level of the group: a merge may drop rows.
    bool reaches_bottom = false;
};

// The leveled rule; the only planner of edge groups. None for fewer than two inputs.
std::optional<LeveledPlan> pick_leveled_inputs(const TableGroup& group, uint64_t base_bytes, uint64_t ratio);

// The Nodes planner: the leveled rule, else (forced, or a table not in current shape) every
// table of the group into its deepest level (at least 1).
std::optional<LeveledPlan> plan_leveled(const TableGroup& group, uint64_t base_bytes, uint64_t ratio,
                                        const std::vector<PropertyDef>& properties, bool force);

// True when the table's property side-cars are not in the current form for `properties`.
bool needs_sidecar_upgrade(const SstDescriptor& table, const std::vector<PropertyDef>& properties);
// Node locator ".nloc2" with version-1 property pages bound to the table and covering its rows.
bool access_bundle_current(const SstDescriptor& table);
// A current access bundle and current side-cars.
bool in_current_shape(const SstDescriptor& table, const std::vector<PropertyDef>& properties);

// The largest max_lsn among the Nodes descriptors; none without one.
std::optional<uint64_t> max_nodes_lsn(const std::vector<SstDescriptor>& ssts);

// Every indexed or unique property of every label, once per name (labels in name order, each in
// declaration order): the first declaration stands unless a later Bool/Utf8/LargeUtf8 one
// replaces another type; each entry is marked indexed and not unique.
std::vector<PropertyDef> schema_indexed_property_union(const Schema& schema);

// The property list of a Nodes scope: the label's declared properties (none for a label the
// schema lacks), or the union above for the empty scope.
std::vector<PropertyDef> scope_properties(const Schema& schema, const std::string& scope);

// The largest number of level-0 tables sharing one (kind, scope); 0 without one.
uint64_t max_l0_per_table(const Manifest& manifest);

}  // namespace korvel::compact
