/*
 * Chooses which tables of a group to merge and into which level, and judges whether a table's
 * stored form is up to date. pick_leveled_inputs() gathers levels from the top until their bytes
 * fit a size target. plan_leveled() falls back to the whole group when that finds no merge but one
 * is forced or some table fails in_current_shape(). The schema helpers produce property lists of
 * the kind those shape checks take. Nothing here keeps state, and a plan holds pointers to the
 * caller's descriptors, which must outlive it.
 */
#include "storage/compact/leveled_plan.h"

#include <algorithm>
#include <map>
#include <utility>

namespace korvel::compact {

namespace {

// An overflowing target is held at the maximum, where any total fits. Wrapped round it would look
// small and push the merge deeper.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

bool is_string_or_bool(const DataType& t) {
    return t.kind == DataType::Kind::Bool || t.kind == DataType::Kind::Utf8 || t.kind == DataType::Kind::LargeUtf8;
}

template <class Entry>
bool legacy(const Entry& e) {
    return e.format == SidecarFormat::Legacy && !e.paged && !e.paged_build_unsupported;
}

// Every table of the group, in group order, into the deepest level (at least 1).
std::optional<LeveledPlan> whole_group(const TableGroup& group) {
    if (group.empty()) return std::nullopt;
    LeveledPlan plan;
    plan.inputs = group;
    uint32_t deepest = 0;
    for (const auto* t : group) deepest = std::max(deepest, t->level);
    plan.output_level = std::max<uint32_t>(deepest, 1);
    // With the whole group as input, no older version of a row can remain in a table outside the
    // merge.
    plan.reaches_bottom = true;
    return plan;
}

}  // namespace

// Takes all of level 0, then adds one level at a time until the total fits a target that starts at
// base_bytes and grows by ratio. With base 100, ratio 10 and levels of 60, 70 and 500 bytes, the
// total at level 1 is 130 and too large; at level 2 it is 630, within 1000, so the output goes to
// level 2.
std::optional<LeveledPlan> pick_leveled_inputs(const TableGroup& group, uint64_t base_bytes, uint64_t ratio) {
    std::vector<const SstDescriptor*> level0;
    std::map<uint32_t, std::vector<const SstDescriptor*>> deeper;
    for (const auto* t : group) {
        if (t->level == 0) {
            level0.push_back(t);
        } else {
            deeper[t->level].push_back(t);
        }
    }
    const uint32_t g = deeper.empty() ? 0 : deeper.rbegin()->first;
    const uint32_t d = std::max<uint32_t>(g, 1);
    LeveledPlan plan;
    plan.inputs = level0;
    uint64_t total = 0;
    // A sum that wraps comes out below the old total, which is how overflow is noticed.
    for (const auto* t : level0) total = total + t->size_bytes < total ? UINT64_MAX : total + t->size_bytes;
    uint64_t target = base_bytes;
    for (uint32_t l = 1;; ++l) {
        if (auto it = deeper.find(l); it != deeper.end()) {
            for (const auto* t : it->second) {
                plan.inputs.push_back(t);
                total = total + t->size_bytes < total ? UINT64_MAX : total + t->size_bytes;
            }
        }
        if (l > 1) target = saturating_mul(target, ratio);
        if (total <= target) {
            plan.output_level = l;
            break;
        }
        // Each level is now an input and the total is still too large, so the output opens a new
        // level: 4 for tables reaching down to 3, or 1 when only level 0 holds any.
        if (l == d) {
            plan.output_level = g >= 1 ? g + 1 : 1;
            break;
        }
    }
    // A single table has nothing to merge with, and an empty group also ends here.
    if (plan.inputs.size() < 2) return std::nullopt;
    // The levels down to output_level are all among the inputs, so from g onwards no table of the
    // group is left out.
    plan.reaches_bottom = plan.output_level >= g;
    return plan;
}

std::optional<LeveledPlan> plan_leveled(const TableGroup& group, uint64_t base_bytes, uint64_t ratio,
                                        const std::vector<PropertyDef>& properties, bool force) {
    if (auto plan = pick_leveled_inputs(group, base_bytes, ratio)) return plan;
    // Accepts a group of one table, which the picker turns down; an empty group still gives no
    // plan.
    if (force) return whole_group(group);
    for (const auto* t : group) {
        if (!in_current_shape(*t, properties)) return whole_group(group);
    }
    return std::nullopt;
}

// A legacy entry asks for an upgrade whatever the properties are. Beyond that, each indexed string
// or bool property needs an equality entry that is complete for mixed types and either paged or
// marked as unable to be paged; other data types are not required.
bool needs_sidecar_upgrade(const SstDescriptor& table, const std::vector<PropertyDef>& properties) {
    std::vector<const std::string*> required;
    for (const auto& p : properties) {
        if (p.indexed && is_string_or_bool(p.data_type)) required.push_back(&p.name);
    }
    for (const auto& u : table.unique_property_indices)
        if (legacy(u)) return true;
    for (const auto& e : table.equality_property_indices)
        if (legacy(e)) return true;
    if (required.empty()) return false;
    if (table.equality_property_indices.empty()) return true;
    for (const auto* name : required) {
        const bool covered = std::any_of(
            table.equality_property_indices.begin(), table.equality_property_indices.end(), [&](const auto& e) {
                return e.property == *name && e.mixed_type_complete &&
                       (e.format == SidecarFormat::PagedV1 || e.paged || e.paged_build_unsupported);
            });
        if (!covered) return true;
    }
    return false;
}

bool access_bundle_current(const SstDescriptor& table) {
    if (table.kind != SstKind::Nodes || !table.node_locator) return false;
    const auto& loc = *table.node_locator;
    if (!loc.path.ends_with(".nloc2") || !loc.property_pages) return false;
    const auto& pages = *loc.property_pages;
    // The ids and the row count are held against the table's own, so pages that belong to another
    // table do not pass.
    return pages.format_version == 1 && pages.id == table.id && pages.parent_sst_id == table.id &&
           pages.node_count == table.row_count && pages.size_bytes >= 272;
}

bool in_current_shape(const SstDescriptor& table, const std::vector<PropertyDef>& properties) {
    return access_bundle_current(table) && !needs_sidecar_upgrade(table, properties);
}

// Returns none without a Nodes table, which keeps that case apart from a largest LSN of 0.
std::optional<uint64_t> max_nodes_lsn(const std::vector<SstDescriptor>& ssts) {
    std::optional<uint64_t> out;
    for (const auto& d : ssts) {
        if (d.kind == SstKind::Nodes) out = std::max(out.value_or(0), d.max_lsn);
    }
    return out;
}

// Gives one entry per property name across the labels. The first type met is kept, unless it is
// neither string nor bool and a later label has such a type: an integer in one label and Utf8 in a
// later one gives Utf8, the kind needs_sidecar_upgrade() looks for.
std::vector<PropertyDef> schema_indexed_property_union(const Schema& schema) {
    std::vector<PropertyDef> out;
    for (const auto& [name, label] : schema.labels) {
        for (const auto& p : label.properties) {
            if (!p.indexed && !p.unique) continue;
            auto kept = std::find_if(out.begin(), out.end(), [&](const PropertyDef& k) { return k.name == p.name; });
            PropertyDef entry{p.name, p.data_type, p.nullable, false, true};
            if (kept == out.end()) {
                out.push_back(std::move(entry));
            } else if (is_string_or_bool(p.data_type) && !is_string_or_bool(kept->data_type)) {
                *kept = std::move(entry);
            }
        }
    }
    return out;
}

// An empty scope stands for all labels together. An unknown label gives an empty list, under which
// only legacy entries can still ask for an upgrade.
std::vector<PropertyDef> scope_properties(const Schema& schema, const std::string& scope) {
    if (scope.empty()) return schema_indexed_property_union(schema);
    auto it = schema.labels.find(scope);
    return it == schema.labels.end() ? std::vector<PropertyDef>{} : it->second.properties;
}

// Counts per kind and scope, not overall: three level-0 Nodes tables in one scope and two in
// another give 3.
uint64_t max_l0_per_table(const Manifest& manifest) {
    std::map<std::pair<SstKind, std::string_view>, uint64_t> groups;
    uint64_t best = 0;
    for (const auto& d : manifest.ssts) {
        if (d.level == 0) best = std::max(best, ++groups[{d.kind, d.scope}]);
    }
    return best;
}

}  // namespace korvel::compact
