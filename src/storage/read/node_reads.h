// NodeReads: the node operations of a snapshot: point and batch lookups, label scans, label
// indexes, counts and the node tables' property pages. A part of Snapshot (snapshot.h); its
// calls are Snapshot's.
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/node_record.h"
#include "storage/read/property_pages_rows.h"
#include "storage/sst/predicates/property_predicate.h"

namespace korvel {

class Snapshot;
class NodePropertyPages;
struct NodeColumnScan;
struct NodeColumnPart;
struct NodeSstStream;
struct RecordIndexOpen;

class NodeReads {
public:
    // The newest memtable or overlay entry of the node; the overlay wins between equal LSNs.
    std::optional<MemEntry> memtable_node_entry(const NodeId& id) const;
    // Positions of the node tables that may hold the id.
    std::vector<size_t> candidate_node_ssts(const NodeId& id) const;
    // The non-empty node tables sorted by smallest key when they can be read one after another:
    // no node in the memtable or overlay and no overlapping key ranges; otherwise none.
    std::optional<std::vector<size_t>> disjoint_node_ssts() const;
    // Declared labels, dictionary names and the scopes of node tables: sorted, no repeats.
    std::vector<std::string> known_label_names() const;

    // ---- Lookups (node_lookup.cpp).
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
    // batch_lookup_nodes into `out`, as long as `ids`: a point read keeps its one answer on the
    // stack.
    StorageResult<void> lookup_nodes_into(std::string_view label, const std::vector<NodeId>& ids,
                                          std::span<std::optional<NodeRecord>> out) const;
    // The exact node-record index behind a node locator with its headers read, once per snapshot.
    StorageResult<std::shared_ptr<const RecordIndexOpen>> open_record_index(const NodeLocatorDescriptor& loc) const;

    // ---- Scans (node_scan.cpp, node_column_scan.cpp, node_label_index.cpp).
    // Every live node carrying the label (every label without one) that meets the predicates,
    // ascending by id. A projection keeps only the listed properties (an empty one keeps none).
    StorageResult<std::vector<NodeRecord>> scan_nodes(
        const std::optional<std::vector<std::string>>& projection,
        const std::optional<std::string>& label,
        const std::vector<PropertyPredicate>& predicates) const;
    StorageResult<std::vector<NodeRecord>> scan_label(std::string_view label) const;
    // The same nodes as scan_label, table rows left in their Arrow columns (node_column_scan.h).
    // With a sink, row groups are handed to it as they are decoded when the tables look
    // disjoint, and the answer names such row groups by piece. With `properties`, table rows
    // carry only those properties' columns (and the overflow document where one has none), and
    // each batch the properties' values parsed out of its overflow documents, in that order
    // (NodeColumnBatch::parsed); memtable winners stay whole.
    StorageResult<NodeColumnScan> scan_label_columns(std::string_view label,
                                                     const std::function<StorageResult<void>(const NodeColumnPart&)>* sink = nullptr,
                                                     const std::vector<std::string>* properties = nullptr) const;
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
    // At most `limit` live nodes carrying the label (any label without one) that meet the
    // predicates, each with only the projected properties (every property without a
    // projection). Reads disjoint tables one after another and stops at the limit; otherwise
    // runs the reconciling scan and keeps its first `limit` nodes (projected_label_read.cpp).
    StorageResult<std::vector<NodeRecord>> scan_label_projected_limited(
        const std::optional<std::string>& label, const std::optional<std::vector<std::string>>& projection,
        const std::vector<PropertyPredicate>& predicates, uint64_t limit) const;

    // ---- Label row visit (label_row_visit.cpp).
    // Hands every live node of the label, with only the `projection` properties (sorted,
    // distinct names), to `step` one at a time without collecting the label first when the
    // tables allow it: disjoint tables one after another in key order (their property pages
    // after a scrub of the projected pages, else their Parquet columns), otherwise the rows of
    // the reconciling scan. The first error of a read or of `step` ends the visit; a storage
    // time-out comes back as the execution time-out.
    ExecResult<void> visit_label_rows(std::string_view label, const std::vector<std::string>& projection,
                                      const std::function<ExecResult<void>(NodeRecord)>& step) const;

    // ---- Property pages and table streams (property_pages_rows.cpp).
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

    // ---- Counts (node_counts.cpp).
    // Live nodes of the label (all nodes without one): the generation's count cache, then the
    // tables' statistics, then a scan; what was computed is kept for the generation.
    StorageResult<uint64_t> count_nodes(const std::optional<std::string>& label) const;
    // The count from the manifest's table statistics alone, or none when they cannot answer
    // (nodes in the memtable or overlay, overlapping tables, unusable statistics, overflow).
    std::optional<uint64_t> count_nodes_from_metadata(const std::optional<std::string>& label) const;
    // Every node the memtable and the overlay hold, ascending by id and each once, with its
    // vector when its newest version is a live node with `label` whose `property` holds a float
    // or int8 vector (dequantised); without one for a tombstone, another label or another value.
    StorageResult<std::vector<std::pair<NodeId, std::optional<std::vector<float>>>>> memtable_vector_values(
        std::string_view label, std::string_view property) const;
    // The total and every known label's count from statistics; none unless all can answer.
    std::optional<std::pair<uint64_t, std::unordered_map<std::string, uint64_t>>> metadata_counts()
        const;

protected:
    NodeReads() = default;

private:
    // The newest versions of all nodes in the memtable (and the overlay), ascending by id.
    StorageResult<std::vector<std::pair<NodeId, NodeVersion>>> memtable_versions(bool with_overlay) const;
    // The node tables whose statistics may answer counts, in key order, or none.
    std::optional<std::vector<size_t>> metadata_tables() const;
    // The live nodes of the label (all without one) in `tables`, or none when their
    // statistics cannot say.
    std::optional<uint64_t> metadata_sum(const std::vector<size_t>& tables,
                                         const std::optional<std::string>& label) const;
    void store_counts(uint64_t total, std::unordered_map<std::string, uint64_t> labels) const;
    // lookup_nodes_into for a batch read in one go, without looks at the read's limits.
    StorageResult<void> lookup_batch_into(std::string_view label, const std::vector<NodeId>& ids,
                                          std::span<std::optional<NodeRecord>> out) const;
    template <class S = Snapshot>
    const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace korvel
