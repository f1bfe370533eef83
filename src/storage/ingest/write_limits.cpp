/*
 * Checks one node's or edge's properties against the table limits and returns an error at the
 * first breach, or an empty result. Both checks load their limits on first use and keep them until
 * end_batch, so one batch is judged by one set. Nodes pass the per-property limits first, then a
 * key check on indexed strings.
 */
#include "storage/ingest/write_limits.h"

#include "storage/manifest/equality_index.h"
#include "storage/sst/node_props/row_limits.h"
#include "storage/sst/paged_index/external_sorter.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

StorageResult<void> WriteLimits::check_node(const NodeId& id, const PropertyMap& props, const Schema& schema) {
    // A failed read returns here with node_limits_ still empty, so the next node tries again.
    if (!node_limits_) node_limits_ = KORVEL_TRY(NodePropertyLimits::from_env());
    auto breach = KORVEL_TRY(property_pages::check_node_properties(props, *node_limits_));
    if (breach)
        return err(property_pages::property_limit_error(id, breach->property, breach->breach,
                                                        property_pages::BreachSeen::AtWrite));
    // The version test catches a schema change inside a batch: names gathered at version 3 are
    // rebuilt for the first node checked against version 4.
    if (!indexed_ || indexed_->schema_version != schema.version) {
        indexed_.emplace(Indexed{schema.version, {}});
        // A unique property counts whatever its data type; a merely indexed one needs a type that
        // has an equality index.
        for (const auto& [label, def] : schema.labels)
            for (const auto& p : def.properties)
                if (p.unique || (p.indexed && has_equality_index(p.data_type))) indexed_->names.insert(p.name);
    }
    if (indexed_->names.empty()) return {};
    // A string is its own unique and equality key; the other keys are short.
    for (const auto& [name, value] : props) {
        const auto* text = value.get_if<std::string>();
        if (!text || !indexed_->names.contains(name)) continue;
        if (auto refused = secondary_key_refusal(*text))
            return err(property_pages::property_limit_error(
                id, name, property_pages::LimitBreach{*refused + " (an indexed string is at most " + std::to_string(paged_index::kMaxKeyLen) + " bytes)"},
                property_pages::BreachSeen::AtWrite));
    }
    return {};
}

StorageResult<void> WriteLimits::check_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                                            const PropertyMap& props, uint64_t record_bytes) {
    if (!edge_limits_) edge_limits_ = edges::EdgePointLimits::from_env();
    if (auto refused = edges::edge_limit_refusal(*edge_limits_, edge_type, src, dst, props, record_bytes,
                                                 edges::EdgeBreachSeen::AtWrite))
        return err(StorageError::precondition(std::move(*refused)));
    return {};
}

}  // namespace korvel
