// Dense node positions: the live nodes of one manifest version numbered 0..n-1 in id order, and
// each relationship type's partners as sorted arrays of those numbers. Hop counts, triangle
// intersections and shortest-path searches then run over integers: no storage read and no
// allocation per hop. One graph is built on first use per manifest version and shared by every
// snapshot of it; it is only used while the memtable and overlay are empty, since then the answer
// depends on the version alone (other snapshots read storage as before).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/query_memory.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

// One orientation of one type: the partners of position i are targets[offsets[i] ..
// offsets[i + 1]), ascending (so by node id), dangling partners left out.
struct DenseAdjacency {
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> targets;

    std::span<const uint32_t> of(uint32_t at) const {
        return {targets.data() + offsets[at], targets.data() + offsets[at + 1]};
    }
    uint64_t bytes() const { return offsets.capacity() * sizeof(uint64_t) + targets.capacity() * sizeof(uint32_t); }
};

class DenseGraph {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    uint32_t size() const { return static_cast<uint32_t>(ids_.size()); }
    const NodeId& id(uint32_t at) const { return ids_[at]; }
    // The position of a live node, or kNone.
    uint32_t position(const NodeId& id) const;
    // Per label set (index by label_set(at)): whether it holds every one of `labels`.
    std::vector<uint8_t> label_sets_with(const std::vector<std::string>& labels) const;
    uint32_t label_set(uint32_t at) const { return label_set_of_[at]; }
    // The type's forward (src -> dst) or inverse adjacency; null when the type has no edge.
    const DenseAdjacency* adjacency(const std::string& type, bool incoming) const;
    // Counted with the array of counts below, kept or not, so the budget holds either way.
    uint64_t bytes() const;

    // One count per position, all zero, for a walk to fill and empty again: the array an earlier
    // walk handed back when there is one, so a query does not allocate (and fault in) a fresh one.
    std::vector<uint64_t> borrow_counts() const;
    // Hands back an array borrow_counts gave once every entry is zero again; one is kept.
    void return_counts(std::vector<uint64_t> counts) const;

    // Whether the relationship src -> dst is in `out` (a forward adjacency).
    static bool has_edge(const DenseAdjacency& out, uint32_t src, uint32_t dst);

    // Reads the snapshot's live nodes and edges; fails on a read error or the read's deadline,
    // checked per batch of nodes. Declines (null) when the graph would pass `budget` bytes.
    static ExecResult<std::shared_ptr<const DenseGraph>> build(const Snapshot& s, uint64_t budget);

private:
    struct Typed {
        DenseAdjacency out;
        DenseAdjacency in;
    };
    std::vector<NodeId> ids_;
    std::vector<uint32_t> label_set_of_;
    std::vector<std::vector<std::string>> label_sets_;  // each sorted
    std::map<std::string, Typed, std::less<>> types_;
    mutable std::mutex counts_mu_;
    mutable std::vector<uint64_t> kept_counts_;
};

// The graph of the snapshot: kept per manifest version (all kept graphs together within
// KORVEL_DENSE_GRAPH_BUDGET_MIB, by default half the process-wide cache total; 0 keeps none),
// built here on first use. Null when the snapshot's memtable or
// overlay holds anything, or the graph does not fit the budget.
ExecResult<std::shared_ptr<const DenseGraph>> dense_graph_for(const Snapshot& s);
inline ExecResult<std::shared_ptr<const DenseGraph>> dense_graph_for(const Frame& f) {
    return dense_graph_for(f.snapshot);
}

// Charges `bytes` to `held` when the request's memory budget has room for them; otherwise takes
// the charge back and answers false: a walk needing arrays as long as the graph then reads
// storage, as it did before the positions, instead of failing.
bool hold_if_room(query_memory::Hold& held, uint64_t bytes);

// The read's deadline, cancellation and budget, as the query sees a refusal.
ExecResult<void> check_read_context(const Snapshot& s);

// The partner lists one hop reads, in the order an expansion lists a node's edges: per type in
// order, the outgoing list before the incoming one for an undirected hop, which skips the
// incoming copy of a self loop.
struct DenseHopRead {
    const DenseAdjacency* adjacency;
    const std::string* type;
    bool incoming;
    bool drop_self_loops;
};
std::vector<DenseHopRead> dense_hop_reads(const DenseGraph& g, const std::vector<std::string>& types,
                                          cypher::Direction direction);
// The same hop walked backwards (from its targets to its sources).
std::vector<DenseHopRead> dense_reverse_reads(const DenseGraph& g, const std::vector<std::string>& types,
                                              cypher::Direction direction);

}  // namespace korvel::walker
