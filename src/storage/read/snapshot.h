// Snapshot: the read view of one namespace for one operation: a manifest version, the writer's
// memtable as it stood, optionally the staged batch, and the store. Nothing in it changes while
// it is in use; a later commit of the session never changes what an existing snapshot sees.
//
// This header holds the view: what it reads, its generation binding and its cache handles.
// What a snapshot does is declared by its parts, one concern each: object_reads.h (objects,
// side objects, blooms), node_reads.h, property_reads.h and edge_reads.h. Their calls are
// Snapshot's own (`snapshot.lookup_node(...)`); the memos they fill are in snapshot_memos.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/read_context.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/memtable/memtable.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/edge_reads.h"
#include "storage/read/generation_state.h"
#include "storage/read/node_reads.h"
#include "storage/read/object_reads.h"
#include "storage/read/property_reads.h"
#include "storage/read/snapshot_memos.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel {

// A node table read whole below this size, through ranged requests from it on.
inline constexpr uint64_t kRangeReadThreshold = 16ull << 20;

class Snapshot final : public ObjectReads, public NodeReads, public PropertyReads, public EdgeReads {
public:
    // The common constructor: no overlay, no generation binding, no unique index.
    Snapshot(LoadedManifest manifest, MemtableView memtable, NamespaceStore store);
    // The same over a manifest state shared with its owner (a writer's committed state), so a
    // snapshot costs nothing per listed table or WAL segment. Without `settings` they are read
    // from the environment now.
    Snapshot(std::shared_ptr<const LoadedManifest> manifest, MemtableView memtable,
             NamespaceStore store);
    Snapshot(std::shared_ptr<const LoadedManifest> manifest, MemtableView memtable,
             NamespaceStore store, const SnapshotSettings& settings);

    // ---- Shaping the view (before it is shared).
    // Binds the snapshot to the current generation of the session's shared state.
    void bind_generation(std::shared_ptr<GenerationState> state);
    // Makes the staged batch visible through the overlay.
    void set_overlay(MemtableView overlay) {
        overlay_ = std::move(overlay);
        memos_.candidates = std::make_shared<SnapshotMemos::CandidateMemo>();
    }
    // Unique-owner lookups answer through the session's index.
    void attach_unique_index(std::shared_ptr<MemUniqueIndex> index) { unique_ = std::move(index); }
    // The client's cache set: whole objects and blooms read through this snapshot are cached
    // there. Without one every object comes from the store.
    void set_sst_cache(std::shared_ptr<SstCache> cache) { sst_cache_ = std::move(cache); }
    // The process-wide node cache, the second level of node lookups. `base` is the session's
    // process-unique number: two stores under one namespace text never share an entry.
    void set_shared_node_cache(std::shared_ptr<NodeCache> cache, uint64_t base) {
        shared_node_cache_ = std::move(cache);
        node_cache_base_ = base;
    }
    // The process adjacency cache. Edge lookups read it when `enabled` (KORVEL_ADJACENCY, read
    // once by the snapshot's owner).
    void set_adjacency_cache(std::shared_ptr<AdjacencyCache> cache, bool enabled);
    // Opened edge readers may outlive one snapshot: tables are immutable and never renamed,
    // so a caller that takes many snapshots (one per call) can hand each the same cache.
    void share_edge_readers(std::shared_ptr<EdgeReaderCache> cache) { memos_.edge_readers = std::move(cache); }
    // Paged indexes opened by other snapshots of the same store, found by generation.
    void share_opened_indexes(std::shared_ptr<PagedIndexSources> sources) { memos_.opened_indexes = std::move(sources); }
    // Tables' locations, blooms and edge readers kept for every snapshot of this manifest
    // version; the memo must have been made for this snapshot's table list.
    void share_table_memo(std::shared_ptr<TableMemo> memo) { memos_.tables = std::move(memo); }
    // The read's deadline, cancellation, budgets and runtime; the long loops of every read
    // check it once per batch. Copies of the snapshot share its cancellation flag.
    void set_read_context(ReadContext context) { read_context_ = std::move(context); }

    // ---- The view.
    const ReadContext& read_context() const { return read_context_; }
    const LoadedManifest& manifest_state() const { return *manifest_; }
    const Manifest& manifest() const { return manifest_->manifest; }
    const NamespaceStore& store() const { return store_; }
    const std::string& namespace_prefix() const { return *prefix_; }
    const MemtableView& memtable() const { return memtable_; }
    const MemtableView& overlay() const { return overlay_; }
    // Positions (in the manifest's table list) of every node table, ascending; listed once.
    const std::vector<size_t>& node_sst_positions() const { return *node_positions_; }
    // The namespace root, "/" and the key form of a path relative to the namespace (each segment
    // escaped as the writers escaped it): the object's address and the key of the client caches.
    std::string location_of(std::string_view relative) const;
    // The shared table memo when it covers the manifest's `position`; else null.
    TableMemo* table_memo(size_t position) const {
        return memos_.tables && position < memos_.tables->size() ? memos_.tables.get() : nullptr;
    }
    // The declared definition of `label` (a copy); an empty or undeclared label has no
    // properties, so its rows decode from the overflow column alone.
    LabelDef declared_label_def(std::string_view label) const;

    // ---- The generation binding.
    std::optional<uint64_t> generation() const { return generation_; }
    // The shared per-generation state this snapshot is bound to (null when unbound); reads keep
    // what they computed there while the generation is current.
    const std::shared_ptr<GenerationState>& generation_state() const { return generation_state_; }
    // The generation under which this snapshot reads and fills the memos.
    std::optional<uint64_t> memo_generation() const;
    const std::shared_ptr<NodeCountCache>& count_cache() const { return count_cache_; }
    const std::shared_ptr<const TransactionalPropertyMap>& property_map() const {
        return property_map_;
    }
    const std::shared_ptr<MemUniqueIndex>& unique_index() const { return unique_; }
    bool unique_index_attached() const { return unique_ != nullptr; }

    // ---- Cache handles.
    const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }
    const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_; }
    // The key of both node cache levels for (label, id) in this snapshot's state.
    NodeCacheKey node_cache_key(std::string_view label, const NodeId& id) const;
    NodeCache& node_cache() const { return *memos_.node_cache; }
    const std::shared_ptr<NodeCache>& shared_node_cache() const { return shared_node_cache_; }
    SnapshotRowGroupCache& row_group_cache() const { return *memos_.row_groups; }
    SnapshotReaderCache& node_property_reader_cache() const { return *memos_.node_property_readers; }
    const SnapshotBudgets& budgets() const { return memos_.budgets; }
    uint64_t range_read_threshold() const { return kRangeReadThreshold; }

private:
    friend class ObjectReads;
    friend class NodeReads;
    friend class PropertyReads;
    friend class EdgeReads;

    std::shared_ptr<const LoadedManifest> manifest_;  // never null
    std::shared_ptr<const std::vector<size_t>> node_positions_;  // of manifest_'s node tables; never null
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
    std::shared_ptr<NodeCache> shared_node_cache_;
    std::optional<uint64_t> node_cache_base_;
    std::shared_ptr<AdjacencyCache> adjacency_;
    bool adjacency_on_ = false;  // `enabled` as the cache was set
    ReadContext read_context_;
    SnapshotMemos memos_;
};

}  // namespace korvel
