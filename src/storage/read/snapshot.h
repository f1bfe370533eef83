// Snapshot: the read view of one namespace for one operation: a manifest version, the writer's
// memtable as it stood, optionally the staged batch, and the store. Nothing in it changes while
// it is in use; a later commit of the session never changes what an existing snapshot sees.
//
// Node reads reconcile the memtable (and the staged overlay) with the node tables the manifest
// lists, the greater LSN winning. Reading node tables themselves comes with the table readers;
// until then a read that would need a node table fails instead of answering without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/cache/sst_cache.h"
#include "storage/read/edge_memtable.h"
#include "storage/read/generation_state.h"
#include "storage/memtable/memtable.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/namespace_store.h"
#include "storage/read/node_record.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel {

class Snapshot {
public:
    // The common constructor: no overlay, no generation binding, no unique index.
    Snapshot(LoadedManifest manifest, MemtableView memtable, NamespaceStore store);

    // Binds the snapshot to the current generation of the session's shared state.
    void bind_generation(std::shared_ptr<GenerationState> state);
    // Makes the staged batch visible through the overlay.
    void set_overlay(MemtableView overlay) { overlay_ = std::move(overlay); }
    // Unique-owner lookups answer through the session's index.
    void attach_unique_index(std::shared_ptr<MemUniqueIndex> index) { unique_ = std::move(index); }
    // The client's cache set: whole objects and blooms read through this snapshot are cached
    // there. Without one every object comes from the store.
    void set_sst_cache(std::shared_ptr<SstCache> cache) { sst_cache_ = std::move(cache); }
    const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }

    const LoadedManifest& manifest_state() const { return manifest_; }
    const Manifest& manifest() const { return manifest_.manifest; }
    const NamespaceStore& store() const { return store_; }
    const std::string& namespace_prefix() const { return *prefix_; }
    const MemtableView& memtable() const { return memtable_; }
    const MemtableView& overlay() const { return overlay_; }
    std::optional<uint64_t> generation() const { return generation_; }
    // The shared per-generation state this snapshot is bound to (null when unbound); reads keep
    // what they computed there while the generation is current.
    const std::shared_ptr<GenerationState>& generation_state() const { return generation_state_; }
    const std::shared_ptr<NodeCountCache>& count_cache() const { return count_cache_; }
    const std::shared_ptr<const TransactionalPropertyMap>& property_map() const {
        return property_map_;
    }
    const std::shared_ptr<MemUniqueIndex>& unique_index() const { return unique_; }
    bool unique_index_attached() const { return unique_ != nullptr; }

    // The newest memtable or overlay entry of the node; the overlay wins between equal LSNs.
    std::optional<MemEntry> memtable_node_entry(const NodeId& id) const;
    // Positions (in the manifest's table list) of every node table, ascending.
    std::vector<size_t> node_sst_positions() const;
    // Positions of the node tables that may hold the id.
    std::vector<size_t> candidate_node_ssts(const NodeId& id) const;
    // The non-empty node tables sorted by smallest key when they can be read one after another:
    // no node in the memtable or overlay and no overlapping key ranges; otherwise none.
    std::optional<std::vector<size_t>> disjoint_node_ssts() const;
    // Declared labels, dictionary names and the scopes of node tables: sorted, no repeats.
    std::vector<std::string> known_label_names() const;

    // The live node with the id (labels from the dictionary), or none when it does not exist or
    // its newest write is a tombstone.
    StorageResult<std::optional<NodeRecord>> lookup_node_by_id(const NodeId& id) const;
    // As lookup_node_by_id, and the node must carry `label` unless it is empty.
    StorageResult<std::optional<NodeRecord>> lookup_node(std::string_view label,
                                                         const NodeId& id) const;
    // One answer per id, in the order of the ids.
    StorageResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes(
        std::string_view label, const std::vector<NodeId>& ids) const;
    // Every live node carrying the label, ascending by id.
    StorageResult<std::vector<NodeRecord>> scan_label(std::string_view label) const;
    // Every live node, ascending by id.
    StorageResult<std::vector<NodeRecord>> scan_all_nodes() const;
    // For each value, the live node of the label whose string property equals it (the newest
    // write when several do), or none; aligned with the values. Reads the committed state only.
    StorageResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_by_property(
        std::string_view label, std::string_view property,
        const std::vector<std::string>& values) const;

    // Live nodes of the label (all nodes without one): the generation's count cache, then the
    // tables' statistics, then a scan; what was computed is kept for the generation.
    StorageResult<uint64_t> count_nodes(const std::optional<std::string>& label) const;
    // The count from the manifest's table statistics alone, or none when they cannot answer
    // (nodes in the memtable or overlay, overlapping tables, unusable statistics, overflow).
    std::optional<uint64_t> count_nodes_from_metadata(const std::optional<std::string>& label) const;
    // The total and every known label's count from statistics; none unless all can answer.
    std::optional<std::pair<uint64_t, std::unordered_map<std::string, uint64_t>>> metadata_counts()
        const;

    // ---- Object access (snapshot_objects.cpp).
    // The namespace root, "/" and a path relative to the namespace: the object's address and
    // the key of the client caches.
    std::string location_of(std::string_view relative) const;
    // A whole table object; fails with the timeout once the thread's query deadline has passed,
    // even when the object is cached.
    StorageResult<SharedBytes> read_object(const SstDescriptor& descriptor) const;
    // Whole bytes by full location, through the object-bytes cache; no deadline check.
    StorageResult<SharedBytes> get_object_bytes(const std::string& location) const;
    // False only when the table's bloom side-car rules the key out; true without a side-car. A
    // side-car that cannot be read or decoded fails the read: there is no fallback.
    StorageResult<bool> load_bloom(const SstDescriptor& descriptor, const NodeId& key) const;
    // Positions of the tables of one kind and name whose key range holds the key: level 0
    // first, then each deeper level. Empty when the index has no such tables.
    static std::vector<size_t> candidate_ssts(const ManifestSstIndex& index, SstKind kind,
                                              std::string_view name, const NodeId& key);
    std::vector<size_t> candidate_ssts(SstKind kind, std::string_view name, const NodeId& key) const;

    // ---- Memtable edges (edge_memtable.cpp); the walks borrow this snapshot's maps.
    // Entries of one edge type leaving (incoming false) or entering (true) the node.
    MemtableEdgeIter memtable_edges(const std::string& edge_type, const NodeId& node,
                                    bool incoming) const;
    // Every entry of one edge type.
    MemtableEdgeIter memtable_edge_walk(const std::string& edge_type) const;

private:
    // The newest versions of all nodes in the memtable (and the overlay), ascending by id.
    StorageResult<std::vector<NodeVersion>> memtable_versions(bool with_overlay) const;
    StorageResult<std::vector<NodeRecord>> live_nodes(bool with_overlay) const;
    // The node tables whose statistics may answer counts, in key order, or none.
    std::optional<std::vector<size_t>> metadata_tables() const;
    // The live nodes of the label (all without one) in `tables`, or none when their
    // statistics cannot say.
    std::optional<uint64_t> metadata_sum(const std::vector<size_t>& tables,
                                         const std::optional<std::string>& label) const;
    // Fails when a node table may hold what a read asks for: those are not read yet.
    StorageResult<void> refuse_tables(const std::vector<size_t>& positions) const;
    void store_counts(uint64_t total, std::unordered_map<std::string, uint64_t> labels) const;

    LoadedManifest manifest_;
    MemtableView memtable_;
    MemtableView overlay_;
    NamespaceStore store_;
    std::shared_ptr<const std::string> prefix_;
    std::optional<uint64_t> generation_;
    std::shared_ptr<GenerationState> generation_state_;
    std::shared_ptr<NodeCountCache> count_cache_;
    std::shared_ptr<const TransactionalPropertyMap> property_map_;
    std::shared_ptr<MemUniqueIndex> unique_;
    std::shared_ptr<SstCache> sst_cache_;
};

}  // namespace korvel
