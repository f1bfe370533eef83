// PropertyReads: the property operations of a snapshot: lookups of nodes by a property value
// (one, all, batched, any label), the property indexes and side-cars behind them, unique
// owners and ordered reads by an indexed property. A part of Snapshot (snapshot.h); its calls
// are Snapshot's.
//
// A string matches only a string property, byte for byte. Where several live nodes hold one
// value, the greatest LSN wins, then the smallest id. Candidates from indexes are always
// resolved and re-checked; side-cars that cannot be used send the read to a scan.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime_value.h"
#include "storage/cache/sst_cache.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/node_record.h"
#include "storage/read/ordered_node_ids.h"
#include "storage/read/property_index.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel {

class Snapshot;

class PropertyReads {
public:
    // ---- Lookups (property_lookup.cpp, property_value_lookup.cpp).
    // The one live node of the label holding the string, or none.
    StorageResult<std::optional<NodeRecord>> lookup_node_by_property(std::string_view label,
                                                                    std::string_view property,
                                                                    std::string_view value) const;
    // Every live node of the label holding the string: ascending by id, or in scan order when
    // a scan answered.
    StorageResult<std::vector<NodeRecord>> lookup_nodes_by_property(std::string_view label,
                                                                    std::string_view property,
                                                                    std::string_view value) const;
    // The same two lookups for a query value of any kind, under query equality (an integer
    // matches an equal float; null, vectors and graph values match nothing). A string goes
    // through the string lookups; other kinds are matched over a scan of the label.
    StorageResult<std::optional<NodeRecord>> lookup_node_by_property(std::string_view label,
                                                                    std::string_view property,
                                                                    const RuntimeValue& value) const;
    StorageResult<std::vector<NodeRecord>> lookup_nodes_by_property(std::string_view label,
                                                                    std::string_view property,
                                                                    const RuntimeValue& value) const;
    // For each value, the live node of the label (every label when empty) holding it, or none;
    // aligned with the values.
    StorageResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_by_property(
        std::string_view label, std::string_view property,
        const std::vector<std::string>& values) const;
    // Candidates resolved: per value the winner among the ids that still hold it.
    StorageResult<std::vector<std::optional<NodeRecord>>> verify_property_candidates(
        std::string_view label, std::string_view property, const std::vector<std::string>& values,
        const std::map<std::string, std::set<NodeId>>& candidates) const;
    // For each value, every live node of any label holding it, ascending by id.
    StorageResult<std::vector<std::vector<NodeRecord>>> batch_lookup_nodes_by_property_any_label(
        std::string_view property, const std::vector<std::string>& values) const;
    StorageResult<std::vector<NodeRecord>> lookup_nodes_by_property_any_label(
        std::string_view property, std::string_view value) const;
    StorageResult<std::vector<std::vector<NodeRecord>>> verify_property_candidates_any_label(
        std::string_view property, const std::vector<std::string>& values,
        const std::map<std::string, std::set<NodeId>>& candidates) const;

    // ---- Indexes and side-cars (property_index.cpp).
    // Whether the node table at `position` may hold nodes of the label.
    bool sst_covers_label(size_t position, std::string_view label) const;
    // Equality key -> memtable (and overlay) ids holding a value with that key for the pair;
    // kept in the generation's state when the snapshot is bound to one.
    StorageResult<std::shared_ptr<const PropertyCandidateMap>> memtable_property_candidates(
        std::string_view label, std::string_view property) const;
    // One side-car of this snapshot's manifest probed with `keys` (a paged companion first when
    // it agrees with the descriptor; the object's location is made only when it cannot answer).
    StorageResult<EqualityAnswer> equality_index_lookup(const EqualityIndexDescriptor& d,
                                                        const std::vector<std::string>& keys) const;
    // The same for ascending distinct `keys`, as (position in `keys`, id) pairs appended to
    // `hits` in key order without building the answer; `hits` is as it was on failure.
    StorageResult<void> equality_index_hits(const EqualityIndexDescriptor& d, const std::vector<std::string>& keys,
                                            std::pmr::vector<std::pair<size_t, NodeId>>& hits) const;
    StorageResult<UniqueAnswer> unique_index_lookup(
        const UniquePropertyIndexDescriptor& d, const std::vector<std::string>& keys) const;
    // Whole-object side-cars, through the client's side-car cache.
    StorageResult<std::shared_ptr<const PropertySidecarMap>> load_equality_sidecar(
        const std::string& location) const;
    StorageResult<std::shared_ptr<const PropertySidecarMap>> load_unique_sidecar(
        const std::string& location) const;
    // The owners of the value under the writer's unique index (filled by one scan when it has
    // no complete table), or none when the snapshot carries no index or the value has no key.
    StorageResult<std::optional<std::vector<NodeId>>> unique_owner_lookup(
        std::string_view label, std::string_view property, const Value& value) const;
    // Installs in `index` the complete claim table of the constraint, built from one scan of
    // the label's nodes (every node for the empty label) as this snapshot sees them.
    StorageResult<void> fill_unique_constraint(MemUniqueIndex& index, const UniqueConstraintKey& constraint,
                                               bool includes_staged) const;
    // Live nodes of the label holding the value, from indexes only (none: scan instead). With
    // a limit, the smallest ids, reading only posting prefixes; unconfirmed when a prefix does
    // not prove them. A candidate cap gives none when more candidates exist.
    StorageResult<IndexedIds> indexed_node_ids_by_property_value(
        std::string_view label, std::string_view property, const Value& value,
        std::optional<uint64_t> limit, std::optional<uint64_t> candidate_cap,
        std::optional<uint64_t> prefix_length) const;
    StorageResult<PostingsPrefix> equality_postings_prefix(const EqualityIndexDescriptor& d,
                                                           const std::string& key,
                                                           std::optional<uint64_t> read_limit) const;

    // ---- Ordered reads (ordered_node_ids.cpp).
    // The first `limit` live nodes of the label in ascending order of a declared, indexed string
    // property (ties by id), from the property's indexes and the memtable's candidates, each
    // confirmed against its current version: exactly `limit` ids, or none when the indexes cannot
    // give a complete answer (the caller then sorts a scan).
    StorageResult<std::optional<std::vector<NodeId>>> ordered_node_ids_by_string_property(
        std::string_view label, std::string_view property, uint64_t limit) const;
    // One equality index read up to `budget` ids (its paged companion first when that agrees
    // with the descriptor); none when the index cannot be used.
    StorageResult<std::optional<OrderedEqualityLoad>> load_equality_prefix(const EqualityIndexDescriptor& d,
                                                                           uint64_t budget) const;

protected:
    PropertyReads() = default;

private:
    template <class S = Snapshot>
    const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace korvel
