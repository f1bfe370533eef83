// EdgeReads: the edge operations of a snapshot: a node's edges and partners, point lookups of
// edges, scans and counts of a type, partner runs for joins. A part of Snapshot (snapshot.h);
// its calls are Snapshot's.
//
// Every read merges the memtable, the overlay and the edge tables, the greatest LSN winning and
// memtable versions winning ties; results hold live edges only. `incoming` false reads forward
// tables (node = src), true inverse ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/edge_memtable.h"
#include "storage/read/edge_point.h"
#include "storage/read/edge_record.h"
#include "storage/read/edge_rows.h"
#include "storage/read/partner_cursor.h"
#include "storage/sst/edges/adjacency.h"

namespace korvel {

class Snapshot;

class EdgeReads {
public:
    // ---- Memtable edges (edge_memtable.cpp); the walks borrow this snapshot's maps.
    // Entries of one edge type leaving (incoming false) or entering (true) the node.
    MemtableEdgeIter memtable_edges(const std::string& edge_type, const NodeId& node,
                                    bool incoming) const;
    // Every entry of one edge type.
    MemtableEdgeIter memtable_edge_walk(const std::string& edge_type) const;

    // ---- A node's edges and partners (edge_lookup.cpp).
    // An opened paged reader of the edge table at a full location, kept per snapshot.
    StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_paged_edge_reader(
        const std::string& location) const;
    // The same for the table at `position` of the manifest's list, kept in the version's table
    // memo when one is shared.
    StorageResult<std::shared_ptr<const PagedEdgeReader>> listed_edge_reader(size_t position) const;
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

    // ---- Point lookups (edge_point.cpp).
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

    // ---- Scans and counts of a type (edge_scan.cpp).
    // Every live edge of the type with its properties, by (src, dst). Reads every forward
    // table whole; observes the read's deadline.
    StorageResult<std::vector<EdgeRecord>> scan_edges_with_properties(const std::string& edge_type) const;
    StorageResult<std::vector<EdgeRecord>> scan_edges_with_properties_outer(
        const std::string& edge_type) const;
    // The same edges with no properties read (none decoded from tables or the memtable).
    StorageResult<std::vector<EdgeRecord>> scan_edges_without_properties(const std::string& edge_type) const;
    // Live edges of the type, from statistics and memtable probes when one table is enough.
    StorageResult<uint64_t> count_edges(const std::string& edge_type) const;
    StorageResult<uint64_t> count_edges_inner(const std::string& edge_type) const;
    // The declared properties of an edge type, in declaration order.
    std::vector<std::string> declared_edge_properties(const std::string& edge_type) const;

protected:
    EdgeReads() = default;

private:
    StorageResult<std::vector<EdgeRecord>> scan_edges_merged(const std::string& edge_type,
                                                             bool with_properties) const;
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
    template <class S = Snapshot>
    const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace korvel
