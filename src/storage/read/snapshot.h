// Snapshot: the read view of one namespace for one operation: a manifest version, the writer's
// memtable as it stood, optionally the staged batch, and the store. Nothing in it changes while
// it is in use; a later commit of the session never changes what an existing snapshot sees.
//
// Node reads reconcile the memtable (and the staged overlay) with the node tables the manifest
// lists, the greater LSN winning, through two node caches (the snapshot's own and the
// process-wide one) and the client's sorted-table caches. Index shortcuts (exact node records,
// label indexes) decline rather than fail when their objects are missing or damaged, and the
// read then answers from the tables' rows.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime_value.h"
#include "core/runtime/read_context.h"
#include "core/shared_bytes.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/range_source.h"
#include "storage/cache/sst_cache.h"
#include "storage/read/edge_memtable.h"
#include "storage/read/edge_point.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/read/edge_rows.h"
#include "storage/read/edge_record.h"
#include "storage/sst/edges/adjacency.h"
#include "storage/read/generation_state.h"
#include "storage/memtable/memtable.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/namespace_store.h"
#include "storage/read/node_record.h"
#include "storage/read/ordered_node_ids.h"
#include "storage/read/partner_cursor.h"
#include "storage/read/property_index.h"
#include "storage/read/property_pages_rows.h"
#include "storage/read/snapshot_lru_cache.h"
#include "storage/sst/predicates/property_predicate.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel {

struct NodeColumnScan;
struct NodeColumnPart;
struct NodeSstStream;
struct RecordIndexOpen;

// The byte budgets of the per-snapshot caches.
struct SnapshotBudgets {
    uint64_t node_cache = 0;
    uint64_t row_group_cache = 0;
    uint64_t edge_reader_cache = 0;
    uint64_t node_property_reader_cache = 0;
    static SnapshotBudgets from_env();
};

// What snapshots take from the environment: read once by their owner (a client's session),
// since reading the environment races assignments to it made by other threads.
struct SnapshotSettings {
    SnapshotBudgets budgets;
    bool adjacency = false;  // KORVEL_ADJACENCY, for set_adjacency_cache
    static SnapshotSettings from_env();
};

// Decoded row groups of one table kept by a snapshot without a client cache, by (object path,
// row-group index).
using SnapshotRowGroupCache =
    SnapshotLruCache<SstCache::RowGroupKey, DecodedRowGroup, SstCache::RowGroupKeyHash>;
// Opened readers keyed by object path (edge tables, node property pages).
using SnapshotReaderCache = SnapshotLruCache<std::string, void>;

// A node table read whole below this size, through ranged requests from it on.
inline constexpr uint64_t kRangeReadThreshold = 16ull << 20;

class Snapshot {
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

    // Binds the snapshot to the current generation of the session's shared state.
    void bind_generation(std::shared_ptr<GenerationState> state);
    // Makes the staged batch visible through the overlay.
    void set_overlay(MemtableView overlay) {
        overlay_ = std::move(overlay);
        candidate_memo_ = std::make_shared<CandidateMemo>();
    }
    // Unique-owner lookups answer through the session's index.
    void attach_unique_index(std::shared_ptr<MemUniqueIndex> index) { unique_ = std::move(index); }
    // The client's cache set: whole objects and blooms read through this snapshot are cached
    // there. Without one every object comes from the store.
    void set_sst_cache(std::shared_ptr<SstCache> cache) { sst_cache_ = std::move(cache); }
    const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }
    // The process-wide node cache, the second level of node lookups. `base` is the session's
    // process-unique number: two stores under one namespace text never share an entry.
    void set_shared_node_cache(std::shared_ptr<NodeCache> cache, uint64_t base) {
        shared_node_cache_ = std::move(cache);
        node_cache_base_ = base;
    }
    // The process adjacency cache. Edge lookups read it when `enabled` (KORVEL_ADJACENCY, read
    // once by the snapshot's owner).
    void set_adjacency_cache(std::shared_ptr<AdjacencyCache> cache, bool enabled);
    const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_; }
    // Opened edge readers may outlive one snapshot: tables are immutable and never renamed,
    // so a caller that takes many snapshots (one per call) can hand each the same cache.
    void share_edge_readers(std::shared_ptr<EdgeReaderCache> cache) { edge_readers_ = std::move(cache); }
    // The read's deadline, cancellation, budgets and runtime; the long loops of every read
    // check it once per batch. Copies of the snapshot share its cancellation flag.
    void set_read_context(ReadContext context) { read_context_ = std::move(context); }
    const ReadContext& read_context() const { return read_context_; }

    const LoadedManifest& manifest_state() const { return *manifest_; }
    const Manifest& manifest() const { return manifest_->manifest; }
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
    NodeCache& node_cache() const { return *node_cache_; }
    const std::shared_ptr<NodeCache>& shared_node_cache() const { return shared_node_cache_; }
    SnapshotRowGroupCache& row_group_cache() const { return *row_group_cache_; }
    SnapshotReaderCache& node_property_reader_cache() const { return *node_property_reader_cache_; }
    const SnapshotBudgets& budgets() const { return budgets_; }
    uint64_t range_read_threshold() const { return kRangeReadThreshold; }

    // A pinned range source over a side object at `location` (a full object path). The store's
    // answer must name that location and, when given, have `expected_size` bytes.
    StorageResult<PinnedObjectRangeSource> head_sidecar(const std::string& location,
                                                        std::optional<uint64_t> expected_size) const;
    // head_sidecar for a paged index the manifest lists with its size, HEADed once per snapshot,
    // read through the cache in cells that match the pages of the index starting at `base`.
    StorageResult<PinnedObjectRangeSource> paged_index_source(const std::string& location,
                                                              uint64_t expected_size, uint64_t base = 0) const;
    // The same source, shared with the snapshot's memo rather than copied (a probe per lookup
    // would otherwise copy its metadata and pins each time).
    StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> shared_paged_index_source(
        const std::string& location, uint64_t expected_size, uint64_t base = 0) const;
    // shared_paged_index_source for an index this snapshot's manifest lists at `relative` (a path
    // relative to the namespace), found again by that path without building the location.
    StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> listed_paged_index_source(
        const std::string& relative, uint64_t expected_size) const;
    // The exact node-record index behind a node locator with its headers read, once per snapshot.
    StorageResult<std::shared_ptr<const RecordIndexOpen>> open_record_index(const NodeLocatorDescriptor& loc) const;

    // The key of both node cache levels for (label, id) in this snapshot's state.
    NodeCacheKey node_cache_key(std::string_view label, const NodeId& id) const;
    // The declared definition of `label` (a copy); an empty or undeclared label has no
    // properties, so its rows decode from the overflow column alone.
    LabelDef declared_label_def(std::string_view label) const;

    // The newest memtable or overlay entry of the node; the overlay wins between equal LSNs.
    std::optional<MemEntry> memtable_node_entry(const NodeId& id) const;
    // Positions (in the manifest's table list) of every node table, ascending; listed once.
    const std::vector<size_t>& node_sst_positions() const { return node_positions_; }
    // Positions of the node tables that may hold the id.
    std::vector<size_t> candidate_node_ssts(const NodeId& id) const;
    // The non-empty node tables sorted by smallest key when they can be read one after another:
    // no node in the memtable or overlay and no overlapping key ranges; otherwise none.
    std::optional<std::vector<size_t>> disjoint_node_ssts() const;
    // Declared labels, dictionary names and the scopes of node tables: sorted, no repeats.
    std::vector<std::string> known_label_names() const;

    // The live node with the id (memtable and overlay first, then every node table whose key
    // range may hold it), or none when it does not exist or its newest write is a tombstone.
    StorageResult<std::optional<NodeRecord>> lookup_node_by_id(const NodeId& id) const;
    // As lookup_node_by_id through the two node caches, and the node must carry `label` unless
    // it is empty. Answers, absent ones included, are cached.
    StorageResult<std::optional<NodeRecord>> lookup_node(std::string_view label,
                                                         const NodeId& id) const;
    // One answer per id, in the order of the ids (duplicates each get a copy).
    StorageResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes(
        std::string_view label, const std::vector<NodeId>& ids) const;
    // batch_lookup_nodes with each record's properties limited to `projection` (the node
    // caches keep whole records, so the limit applies to the answer).
    StorageResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_projected(
        std::string_view label, const std::vector<NodeId>& ids, const std::vector<std::string>& projection) const;

    // Every live node carrying the label (every label without one) that meets the predicates,
    // ascending by id. A projection keeps only the listed properties (an empty one keeps none).
    StorageResult<std::vector<NodeRecord>> scan_nodes(
        const std::optional<std::vector<std::string>>& projection,
        const std::optional<std::string>& label,
        const std::vector<PropertyPredicate>& predicates) const;
    StorageResult<std::vector<NodeRecord>> scan_label(std::string_view label) const;
    // The same nodes as scan_label, table rows left in their Arrow columns (node_column_scan.h).
    // With a sink, row groups are handed to it as they are decoded when the tables look
    // disjoint, and the answer names such row groups by piece.
    StorageResult<NodeColumnScan> scan_label_columns(std::string_view label,
                                                     const std::function<StorageResult<void>(const NodeColumnPart&)>* sink = nullptr) const;
    StorageResult<std::vector<NodeRecord>> scan_label_with(
        const std::optional<std::vector<std::string>>& projection, std::string_view label,
        const std::vector<PropertyPredicate>& predicates) const;
    StorageResult<std::vector<NodeRecord>> scan_all_nodes(
        const std::optional<std::vector<std::string>>& projection = std::nullopt,
        const std::vector<PropertyPredicate>& predicates = {}) const;
    // The label's live nodes from the label indexes of the disjoint tables at `positions`, or
    // none when the indexes cannot answer (the caller then scans).
    StorageResult<std::optional<std::vector<NodeRecord>>> label_index_candidates(
        const std::vector<size_t>& positions, std::string_view label,
        const std::vector<PropertyPredicate>& predicates,
        const std::optional<std::vector<std::string>>& projection,
        std::optional<uint64_t> limit) const;
    // For each id, whether it is a node carrying every label, from the label indexes alone; none
    // when they cannot answer (nodes in the memtable, overlapping tables, unusable indexes).
    StorageResult<std::optional<std::vector<bool>>> label_membership(
        const std::vector<std::string>& labels, const std::vector<NodeId>& ids) const;

    // ---- Property reads (property_*.cpp). A string matches only a string property, byte for
    // byte. Where several live nodes hold one value, the greatest LSN wins, then the smallest
    // id. Candidates from indexes are always resolved and re-checked; side-cars that cannot be
    // used send the read to a scan.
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
    // The generation under which this snapshot reads and fills the memos.
    std::optional<uint64_t> memo_generation() const;

    // ---- Property pages (property_pages_rows.cpp).
    // The table's opened, verified property pages, kept in this snapshot's reader cache; null
    // when the manifest promises none or they are missing, damaged or disagree with it. Fails
    // only for bad page-limit settings and store failures other than a missing object.
    StorageResult<std::shared_ptr<const NodePropertyPages>> node_property_reader(const SstDescriptor& sst) const;
    // The rows of one batch of a table's fixed columns whose first row is at `ordinal`, with the
    // `names` properties from the pages; none when the pages cannot serve the batch.
    StorageResult<std::optional<std::vector<NodeTableRow>>> batch_rows_with_pages(
        const NodePropertyPages& reader, const SstDescriptor& sst, const std::vector<std::string>& names,
        const arrow::RecordBatch& batch, uint64_t ordinal) const;
    // Every row of the table, tombstones included, in row order, with the `names` properties from
    // its pages; none when the table has no usable pages or they do not account for every row.
    StorageResult<std::optional<std::vector<NodeTableRow>>> sst_rows_with_pages(
        const SstDescriptor& sst, const LabelDef& def, const std::vector<std::string>& names) const;
    // A ranged read of the table through the range cache: the fixed columns and the "prop_"
    // columns of `names`, with the client's cached Parquet metadata (stored there when loaded).
    StorageResult<NodeSstStream> open_table_stream(const SstDescriptor& sst, const LabelDef& def,
                                                   const std::vector<std::string>& names) const;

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

    // ---- Limited label reads (projected_label_read.cpp).
    // At most `limit` live nodes carrying the label (any label without one) that meet the
    // predicates, each with only the projected properties (every property without a
    // projection). Reads disjoint tables one after another and stops at the limit; otherwise
    // runs the reconciling scan and keeps its first `limit` nodes.
    StorageResult<std::vector<NodeRecord>> scan_label_projected_limited(
        const std::optional<std::string>& label, const std::optional<std::vector<std::string>>& projection,
        const std::vector<PropertyPredicate>& predicates, uint64_t limit) const;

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
    // The namespace root, "/" and the key form of a path relative to the namespace (each segment
    // escaped as the writers escaped it): the object's address and the key of the client caches.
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

    // ---- Edge reads (edge_*.cpp). Every read merges the memtable, the overlay and the edge
    // tables, the greatest LSN winning and memtable versions winning ties; results hold live
    // edges only. `incoming` false reads forward tables (node = src), true inverse ones.
    // An opened paged reader of the edge table at a full location, kept per snapshot.
    StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_paged_edge_reader(
        const std::string& location) const;
    // The node's edges of one type with their properties, sorted by partner.
    StorageResult<std::vector<EdgeRecord>> edge_lookup_via_sst(const std::string& edge_type,
                                                               const NodeId& node, bool incoming) const;
    // The same through the process adjacency: edges whose newest version is in a table come
    // without properties.
    StorageResult<std::vector<EdgeRecord>> edge_lookup_via_csr(const std::string& edge_type,
                                                               const NodeId& node, bool incoming) const;
    // The adjacency path when the switch is on and the snapshot has an adjacency cache.
    StorageResult<std::vector<EdgeRecord>> edge_lookup(const std::string& edge_type,
                                                       const NodeId& node, bool incoming) const;
    StorageResult<std::vector<EdgeRecord>> out_edges(const std::string& edge_type,
                                                     const NodeId& src) const;
    StorageResult<std::vector<EdgeRecord>> in_edges(const std::string& edge_type,
                                                    const NodeId& dst) const;
    // Live partners, ascending; records are not decoded. `skip_adjacency` reads the tables.
    StorageResult<std::vector<NodeId>> sorted_partners(const std::string& edge_type,
                                                       const NodeId& node, bool incoming,
                                                       bool skip_adjacency) const;
    // sorted_partners(...).size() of each node, in order, without building the lists: through
    // the adjacency a node the memtable does not touch costs one probe.
    StorageResult<std::vector<uint64_t>> partner_counts(const std::string& edge_type,
                                                        std::span<const NodeId> nodes, bool incoming,
                                                        bool skip_adjacency) const;
    // Partner versions: partner -> (LSN, alive).
    using PartnerMap = std::map<NodeId, std::pair<uint64_t, bool>>;
    // Offers the versions the edge tables hold of the node's partners.
    StorageResult<void> sst_partners(const std::string& edge_type, const NodeId& node,
                                     bool incoming, PartnerMap& partners) const;
    // Rows of the sorted partners from the tables: empty properties and LSN 0.
    StorageResult<std::vector<EdgeRecord>> expand_sorted_partners(const std::string& edge_type,
                                                                  const NodeId& node, bool incoming) const;
    // ---- Partner runs for joins (partner_reads.cpp).
    // sorted_partners as a seekable cursor: over the adjacency run in place when the memtable
    // and overlay do not touch the node, else over the merged list.
    StorageResult<PartnerCursor> partner_cursor(const std::string& edge_type, const NodeId& node,
                                                bool incoming, bool skip_adjacency = false) const;
    // sorted_partners of each node, in order, in one dense array; the read context is checked
    // once per node.
    StorageResult<PartnerLists> batch_sorted_partners(const std::string& edge_type,
                                                      std::span<const NodeId> nodes, bool incoming,
                                                      bool skip_adjacency = false) const;
    // Every relationship type in the memtable, the overlay and the forward and inverse edge
    // tables: distinct, ascending.
    std::vector<std::string> relationship_types() const;
    // One answer per key, in request order: the live edge (with its properties when asked) or
    // none.
    StorageResult<std::vector<std::optional<EdgeRecord>>> batch_edge_point_lookup_via_sst(
        const std::string& edge_type, const std::vector<EdgePointKey>& keys,
        bool with_properties) const;
    StorageResult<bool> edge_exists(const std::string& edge_type, const NodeId& src,
                                    const NodeId& dst) const;
    StorageResult<std::optional<EdgeRecord>> lookup_edge(const std::string& edge_type,
                                                         const NodeId& src, const NodeId& dst) const;
    StorageResult<std::optional<EdgeRecord>> lookup_edge_inner(const std::string& edge_type,
                                                               const NodeId& src,
                                                               const NodeId& dst) const;
    // The versions one forward table holds of the pending keys (ascending): through its
    // edge-point index, or through the table when the index is absent or unusable.
    StorageResult<EdgePointVersions> probe_edge_point_sst(const SstDescriptor& d,
                                                          const std::vector<EdgePointKey>& pending,
                                                          bool with_properties) const;
    // None when the index cannot be used for this table (a tolerated failure).
    StorageResult<std::optional<EdgePointVersions>> probe_edge_point_index(
        const SstDescriptor& d, const std::vector<EdgePointKey>& pending, bool with_properties) const;
    StorageResult<EdgePointVersions> probe_edge_table(const SstDescriptor& d,
                                                      const std::vector<EdgePointKey>& pending) const;
    // Every live edge of the type with its properties, by (src, dst). Reads every forward
    // table whole; observes the query deadline.
    StorageResult<std::vector<EdgeRecord>> scan_edges_with_properties(const std::string& edge_type) const;
    StorageResult<std::vector<EdgeRecord>> scan_edges_with_properties_outer(
        const std::string& edge_type) const;
    // Live edges of the type, from statistics and memtable probes when one table is enough.
    StorageResult<uint64_t> count_edges(const std::string& edge_type) const;
    StorageResult<uint64_t> count_edges_inner(const std::string& edge_type) const;
    // The declared properties of an edge type, in declaration order.
    std::vector<std::string> declared_edge_properties(const std::string& edge_type) const;

private:
    // batch_lookup_nodes into `out`, as long as `ids`: a point read keeps its one answer on the
    // stack.
    StorageResult<void> lookup_nodes_into(std::string_view label, const std::vector<NodeId>& ids,
                                          std::span<std::optional<NodeRecord>> out) const;

    // ---- Edge-read steps.
    // HEAD, location check (failing with `mismatch` and the location the store answered for),
    // optional size check, pin.
    StorageResult<PinnedObjectRangeSource> head_pinned(const std::string& location,
                                                       std::optional<uint64_t> expected_size,
                                                       std::string_view mismatch) const;
    StorageResult<void> offer_memtable_edges(const std::string& edge_type, const NodeId& node,
                                             bool incoming, edges::VersionMerge<NodeId>& merge) const;
    // Calls `each` with the node's key rows of every candidate table that holds the node.
    using KeyRowsFn = std::function<StorageResult<void>(const PagedEdgeReader&, const KeyEdgeRows&)>;
    StorageResult<void> for_each_key_rows(const std::string& edge_type, const NodeId& node, bool incoming,
                                          const KeyRowsFn& each) const;
    static void offer_partner(PartnerMap& partners, const NodeId& partner, uint64_t lsn, bool alive);
    bool adjacency_path() const;
    // For each node, whether the memtable or overlay holds an edge of the type at it.
    std::vector<bool> memtable_touches(const std::string& edge_type, std::span<const NodeId> nodes,
                                       bool incoming) const;
    AdjacencyKey adjacency_key(const std::string& edge_type, bool incoming) const;
    // The adjacency of the type and direction; the snapshot's memo keeps it alive.
    StorageResult<const Adjacency*> adjacency_of(const std::string& edge_type, bool incoming) const;
    // (src, dst) -> (LSN, alive) of the memtable and overlay entries of one type.
    StorageResult<std::map<EdgePointKey, std::pair<uint64_t, bool>>> memtable_liveness(
        const std::string& edge_type) const;

    // The newest versions of all nodes in the memtable (and the overlay), ascending by id.
    StorageResult<std::vector<std::pair<NodeId, NodeVersion>>> memtable_versions(bool with_overlay) const;
    // The node tables whose statistics may answer counts, in key order, or none.
    std::optional<std::vector<size_t>> metadata_tables() const;
    // The live nodes of the label (all without one) in `tables`, or none when their
    // statistics cannot say.
    std::optional<uint64_t> metadata_sum(const std::vector<size_t>& tables,
                                         const std::optional<std::string>& label) const;
    void store_counts(uint64_t total, std::unordered_map<std::string, uint64_t> labels) const;

    std::shared_ptr<const LoadedManifest> manifest_;  // never null
    std::vector<size_t> node_positions_;               // of manifest_'s node tables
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
    SnapshotBudgets budgets_;
    std::shared_ptr<NodeCache> node_cache_;
    std::shared_ptr<NodeCache> shared_node_cache_;
    std::optional<uint64_t> node_cache_base_;
    std::shared_ptr<SnapshotRowGroupCache> row_group_cache_;
    std::shared_ptr<SnapshotReaderCache> node_property_reader_cache_;
    std::shared_ptr<AdjacencyCache> adjacency_;
    ReadContext read_context_;
    bool adjacency_on_ = false;  // `enabled` as the cache was set
    // The adjacencies this snapshot already took from `adjacency_`, by edge type and direction,
    // so that a lookup does not key the shared cache again. Shared by copies, which read the
    // same manifest version.
    struct AdjacencyMemo {
        std::mutex mu;
        std::vector<std::tuple<std::string, bool, std::shared_ptr<const Adjacency>>> entries;
    };
    std::shared_ptr<AdjacencyMemo> adjacency_memo_ = std::make_shared<AdjacencyMemo>();
    // Shared by copies of the snapshot, which read the same tables.
    std::shared_ptr<EdgeReaderCache> edge_readers_;
    // What was opened for an object, found by the relative path and size the manifest lists, so
    // that a read per lookup does not build the object's location; at most kMaxEntries.
    template <class T>
    struct ListedMemo {
        static constexpr size_t kMaxEntries = 32;
        std::vector<std::tuple<std::string, uint64_t, std::shared_ptr<const T>>> entries;
        std::shared_ptr<const T> find(std::string_view relative, uint64_t size) const {
            for (const auto& [path, bytes, value] : entries) {
                if (bytes == size && path == relative) return value;
            }
            return nullptr;
        }
        // Racing misses open an object twice; only the first is kept, so the slots go to
        // distinct objects.
        void put(std::string_view relative, uint64_t size, std::shared_ptr<const T> value) {
            if (entries.size() < kMaxEntries && !find(relative, size))
                entries.emplace_back(std::string(relative), size, std::move(value));
        }
    };
    // The paged indexes this snapshot already HEADed, by location, manifest size and index
    // base. Shared by copies.
    struct SidecarSources {
        std::mutex mu;
        std::map<std::tuple<std::string, uint64_t, uint64_t>, std::shared_ptr<const PinnedObjectRangeSource>> entries;
        std::map<std::pair<std::string, uint64_t>, std::shared_ptr<const RecordIndexOpen>> record_indexes;
        ListedMemo<PinnedObjectRangeSource> listed;  // sources at base 0
        ListedMemo<RecordIndexOpen> listed_record_indexes;
    };
    std::shared_ptr<SidecarSources> sidecar_sources_ = std::make_shared<SidecarSources>();
    // The memtable candidates of the (label, property) pairs this view already gathered, so that
    // each lookup does not gather them again; at most kMaxEntries pairs. Shared by copies; a
    // change of the view (overlay, generation) starts an empty one.
    struct CandidateMemo {
        static constexpr size_t kMaxEntries = 16;
        std::mutex mu;
        std::vector<std::tuple<std::string, std::string, std::shared_ptr<const PropertyCandidateMap>>> entries;
    };
    std::shared_ptr<CandidateMemo> candidate_memo_ = std::make_shared<CandidateMemo>();
};

}  // namespace korvel
