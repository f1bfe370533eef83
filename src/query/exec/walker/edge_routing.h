// The storage side of an expansion: which snapshot read serves a node's edge list, point lookups
// between two known endpoints, and the batched label test of a level's candidate targets. The
// expand operators read edges and candidates only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime_value.h"
#include "query/parser/ast.h"
#include "storage/read/edge_record.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

// Nodes whose edges a batched read handles between two looks at the read's limits.
inline constexpr size_t kNodesPerCheck = 1024;

// How much of each matched relationship the expansion uses (the plan analysis' answer).
enum class RelNeed : uint8_t { None = 0, Full = 1, Identity = 2 };

using EdgeList = std::vector<EdgeRecord>;

// Per candidate target: exists and carries every target label. Only the lazy-target mode gets
// one; otherwise the membership call merely warms the node cache.
using EndpointMembership = std::optional<std::unordered_map<NodeId, bool>>;

// The edges of `node` for every type in order (a type listed twice is read twice), each type's
// list ascending by partner; an undirected read lists outgoing edges before incoming ones and a
// self loop once. The first failure drops what was collected.
ExecResult<EdgeList> collect_edges(const NodeId& node, const std::vector<std::string>& types,
                                   const Snapshot& snapshot, cypher::Direction direction, RelNeed need);

// One type's edges of `node`: Full reads the edge tables with properties, Identity only the
// partner lists (no properties, LSN 0), None the general lookup (the adjacency when enabled).
ExecResult<EdgeList> route_edges(const NodeId& node, const std::string& type, const Snapshot& snapshot,
                                 cypher::Direction direction, RelNeed need);

// Moves the records of `source` that are not self loops onto the end of `dest`, in order.
void retain_non_self_loop_edges(EdgeList& dest, EdgeList&& source);

// The relationships between `node` and `other` of each type in order, by point lookups: one per
// type and orientation (undirected between a node and itself: one).
ExecResult<EdgeList> lookup_edges_between(const NodeId& node, const NodeId& other,
                                          const std::vector<std::string>& types, const Snapshot& snapshot,
                                          cypher::Direction direction, RelNeed need);

// The live relationship (type, src, dst): with its properties for Full, bare otherwise.
ExecResult<std::optional<EdgeRecord>> expand_step(const Snapshot& snapshot, const std::string& type,
                                                  const NodeId& src, const NodeId& dst, RelNeed need);

// One batched read for a level's distinct candidates. With `lazy_target`, the map of each
// candidate to whether it is a node carrying every label (the label indexes first, node records
// when they cannot answer); without, the candidates are read once to fill the node cache and the
// answer is absent. No candidates: no read.
ExecResult<EndpointMembership> endpoint_membership(const std::vector<std::string>& labels,
                                                   const std::vector<NodeId>& candidates,
                                                   const Snapshot& snapshot, bool lazy_target);

// The node `e` leads to from `from`: its dst going right, its src going left, its other end
// undirected (a self loop leads back to `from`).
const NodeId& partner_of(const EdgeRecord& e, const NodeId& from, cypher::Direction direction);

// The first level of several sources read together: each source's edges (collect_edges) and
// their distinct partners in first-seen order. Stops before a source whose read fails, so that
// its error comes when the caller reads it in turn; returns how many sources were read.
size_t collect_first_levels(const std::vector<NodeId>& sources, const std::vector<std::string>& types,
                            const Snapshot& snapshot, cypher::Direction direction, RelNeed need,
                            std::vector<EdgeList>& edges, std::vector<NodeId>& partners);

// The target nodes of a level (or of several input rows' first levels) from one batched read,
// each record turned into a query value once: the expansion binds these instead of reading the
// targets one by one. `label` empty reads by id alone; a candidate with no live node, or one
// lacking the label, maps to none.
using CandidateNodes = std::unordered_map<NodeId, std::optional<RuntimeValue>>;
ExecResult<CandidateNodes> read_candidate_nodes(std::string_view label, const std::vector<NodeId>& candidates,
                                                const Snapshot& snapshot);

}  // namespace korvel::walker
