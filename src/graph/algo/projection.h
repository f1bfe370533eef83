// Projection: the in-memory directed, weighted graph of node identities an algo procedure runs
// on, built from one snapshot and the call's projection options, and dropped with the call.
//
// Nodes keep their order of first appearance; each node's outgoing entries keep the order they
// were added, parallel edges and self-loops included. The algorithms walk both orders, so their
// results follow from the projection alone. Node positions index dense arrays: the adjacency is
// one flat run of targets (as positions) and weights per node, and ids are found through a hash
// index with random keys of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "graph/algo/deadline.h"
#include "graph/algo/node_index.h"
#include "graph/algo/options.h"

namespace korvel {
class Snapshot;
}

namespace korvel::algo {

class Projection {
public:
    // Every projected node once, in order of first appearance.
    const std::vector<NodeId>& nodes() const { return nodes_; }
    size_t node_count() const { return nodes_.size(); }
    // The node's position in nodes(), or NodeIndex::kNone when it is not projected.
    uint32_t position(const NodeId& id) const { return index_.find(nodes_, id); }
    bool contains(const NodeId& id) const { return position(id) != NodeIndex::kNone; }

    // The outgoing entries of the node at `position`, in the order added: targets as positions
    // and the weights beside them. Valid once the build is finished.
    std::span<const uint32_t> targets(uint32_t position) const {
        return {targets_.data() + offsets_[position], targets_.data() + offsets_[position + 1]};
    }
    std::span<const double> weights(uint32_t position) const {
        return {weights_.data() + offsets_[position], weights_.data() + offsets_[position + 1]};
    }
    uint64_t edge_count() const { return targets_.size(); }

    // ---- Building (single-threaded; finish() before any read of the adjacency).
    // The id's position; a new id is appended with no entries.
    StorageResult<uint32_t> add_node(const NodeId& id);
    // Adds both endpoints (source first), then the entry source -> target with the weight (1.0
    // when none is given).
    StorageResult<void> add_edge(const NodeId& source, const NodeId& target, std::optional<double> weight);
    // Lays the entries out per node, keeping each node's order of addition.
    void finish();

private:
    struct Pending {
        uint32_t source;
        uint32_t target;
        double weight;
    };

    std::vector<NodeId> nodes_;
    NodeIndex index_;
    std::vector<Pending> pending_;
    std::vector<uint64_t> offsets_{0};  // node_count() + 1 once finished
    std::vector<uint32_t> targets_;
    std::vector<double> weights_;
};

// Builds the projection of `snapshot` for `options`. Refuses unknown labels and edge types with
// plain messages; a deadline passed during a read is the query time-out; other storage errors
// pass unchanged.
ExecResult<Projection> build_projection(const Snapshot& snapshot, const ProjectionOptions& options,
                                        const Deadline& deadline);

}  // namespace korvel::algo
