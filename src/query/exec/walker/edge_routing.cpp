/*
 * Fetches the edges around a node and the nodes at their far ends, picking the storage read by how
 * much of the relationship the query needs. collect_edges goes through route_edges for each type,
 * which reads one or both orientations; lookup_edges_between makes point lookups when both ends
 * are known. endpoint_membership and read_candidate_nodes then settle many endpoints with batched
 * reads. Self loops need care throughout, since an undirected hop meets the same edge from both
 * sides.
 */
#include "query/exec/walker/edge_routing.h"

#include <unordered_set>
#include <utility>

#include "query/exec/walker/frame.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Each need maps to its own storage call, all giving an EdgeList. None leaves the switch and uses
// the plain in or out read.
ExecResult<EdgeList> one_orientation(const NodeId& node, const std::string& type, const Snapshot& snapshot,
                                     bool incoming, RelNeed need) {
    switch (need) {
        case RelNeed::Full:
            return storage_read(snapshot.edge_lookup_via_sst(type, node, incoming));
        case RelNeed::Identity:
            return storage_read(snapshot.expand_sorted_partners(type, node, incoming));
        case RelNeed::None:
            break;
    }
    return storage_read(incoming ? snapshot.in_edges(type, node) : snapshot.out_edges(type, node));
}

}  // namespace

// For node a with edges a->a, a->b and c->a, the outgoing read gives a->a and a->b, the incoming
// one a->a and c->a. The second a->a is dropped, which leaves three edges.
ExecResult<EdgeList> route_edges(const NodeId& node, const std::string& type, const Snapshot& snapshot,
                                 cypher::Direction direction, RelNeed need) {
    if (direction != cypher::Direction::Undirected)
        return one_orientation(node, type, snapshot, direction == cypher::Direction::Left, need);
    EdgeList out = KORVEL_TRY(one_orientation(node, type, snapshot, false, need));
    // Both orientations hold a self loop; the outgoing copy is the one kept.
    retain_non_self_loop_edges(out, KORVEL_TRY(one_orientation(node, type, snapshot, true, need)));
    return out;
}

// Lists are joined in the order of `types`, without removing duplicates, so a type named twice
// would give its edges twice. An empty `types` gives an empty list.
ExecResult<EdgeList> collect_edges(const NodeId& node, const std::vector<std::string>& types,
                                   const Snapshot& snapshot, cypher::Direction direction, RelNeed need) {
    if (types.size() == 1) return route_edges(node, types.front(), snapshot, direction, need);
    EdgeList out;
    for (const std::string& type : types) {
        EdgeList part = KORVEL_TRY(route_edges(node, type, snapshot, direction, need));
        // The first list that has edges is taken over whole, which saves moving its records one by
        // one.
        if (out.empty()) {
            out = std::move(part);
        } else {
            out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
    }
    return out;
}

void retain_non_self_loop_edges(EdgeList& dest, EdgeList&& source) {
    for (EdgeRecord& e : source) {
        if (e.src != e.dst) dest.push_back(std::move(e));
    }
    // The records left here are moved-from or dropped self loops, so the caller gets its list back
    // empty.
    source.clear();
}

// A missing edge is an empty optional, not an error.
ExecResult<std::optional<EdgeRecord>> expand_step(const Snapshot& snapshot, const std::string& type,
                                                  const NodeId& src, const NodeId& dst, RelNeed need) {
    if (need == RelNeed::Full) return storage_read(snapshot.lookup_edge(type, src, dst));
    if (!KORVEL_TRY(storage_read(snapshot.edge_exists(type, src, dst)))) return std::optional<EdgeRecord>();
    // Only existence was read, so the last two fields are placeholders; callers that need the
    // stored values must ask for Full.
    return std::optional<EdgeRecord>(EdgeRecord{type, src, dst, {}, 0});
}

ExecResult<EdgeList> lookup_edges_between(const NodeId& node, const NodeId& other,
                                          const std::vector<std::string>& types, const Snapshot& snapshot,
                                          cypher::Direction direction, RelNeed need) {
    EdgeList out;
    out.reserve(types.size());
    // Takes the edge's real source and destination, so a left-pointing hop has to pass the two
    // nodes swapped.
    auto step = [&](const std::string& type, const NodeId& src, const NodeId& dst) -> ExecResult<void> {
        std::optional<EdgeRecord> found = KORVEL_TRY(expand_step(snapshot, type, src, dst, need));
        if (found) out.push_back(std::move(*found));
        return {};
    };
    for (const std::string& type : types) {
        switch (direction) {
            case cypher::Direction::Right:
                KORVEL_TRY(step(type, node, other));
                break;
            case cypher::Direction::Left:
                KORVEL_TRY(step(type, other, node));
                break;
            case cypher::Direction::Undirected:
                KORVEL_TRY(step(type, node, other));
                // When both nodes are the same, the second lookup would find the same self loop
                // again and list it twice.
                if (node != other) KORVEL_TRY(step(type, other, node));
                break;
        }
    }
    return out;
}

// With lazy_target the answer maps each candidate to whether it is live and has all labels.
// Otherwise the default answer comes back, which callers must not read as a map saying no.
ExecResult<EndpointMembership> endpoint_membership(const std::vector<std::string>& labels,
                                                   const std::vector<NodeId>& candidates,
                                                   const Snapshot& snapshot, bool lazy_target) {
    using Map = std::unordered_map<NodeId, bool>;
    if (candidates.empty()) return lazy_target ? EndpointMembership(Map{}) : EndpointMembership();
    const std::string_view first = labels.empty() ? std::string_view() : std::string_view(labels.front());
    if (!lazy_target) {
        // Read for its side effect only: the per-edge node reads that follow hit the node cache.
        KORVEL_TRY(storage_read(snapshot.batch_lookup_nodes(first, candidates)));
        return EndpointMembership();
    }
    std::vector<bool> flags;
    // An empty optional means the question was not answered this way, and the node records are
    // read instead.
    std::optional<std::vector<bool>> indexed = KORVEL_TRY(storage_read(snapshot.label_membership(labels, candidates)));
    if (indexed) {
        flags = std::move(*indexed);
    } else {
        const auto nodes = KORVEL_TRY(storage_read(snapshot.batch_lookup_nodes(first, candidates)));
        flags.reserve(nodes.size());
        for (const std::optional<NodeRecord>& n : nodes) {
            // A node without a record is no member. The loop stops at the first label that is
            // missing, and with no labels a live node is enough.
            bool ok = n.has_value();
            for (size_t i = 0; ok && i < labels.size(); ++i) ok = n->labels.count(labels[i]) > 0;
            flags.push_back(ok);
        }
    }
    // The loop below pairs flags with candidates by index, so a shorter answer would be read past
    // its end and a longer one could shift the pairs.
    if (flags.size() != candidates.size())
        return err(runtime_error("batched endpoint membership returned a misaligned result"));
    Map map;
    map.reserve(candidates.size());
    // A candidate listed twice keeps its first entry, so the map can be smaller than the list.
    for (size_t i = 0; i < candidates.size(); ++i) map.emplace(candidates[i], flags[i]);
    return EndpointMembership(std::move(map));
}

// Returns a reference into `e`, valid only as long as the record stays in place. In an undirected
// hop it is the end that is not `from`; a self loop gives `from` itself.
const NodeId& partner_of(const EdgeRecord& e, const NodeId& from, cypher::Direction direction) {
    switch (direction) {
        case cypher::Direction::Right:
            return e.dst;
        case cypher::Direction::Left:
            return e.src;
        case cypher::Direction::Undirected:
            break;
    }
    return e.src == from ? e.dst : e.src;
}

// Returns how many sources were read. A failed read ends the loop without reporting the error, so
// a result below sources.size() is the only sign that the rest still has to be read. Partners are
// added once each, in the order first seen in this call.
size_t collect_first_levels(const std::vector<NodeId>& sources, const std::vector<std::string>& types,
                            const Snapshot& snapshot, cypher::Direction direction, RelNeed need,
                            std::vector<EdgeList>& edges, std::vector<NodeId>& partners) {
    std::unordered_set<NodeId> seen;
    size_t read = 0;
    for (; read < sources.size(); ++read) {
        auto listed = collect_edges(sources[read], types, snapshot, direction, need);
        if (!listed) break;
        for (const EdgeRecord& e : *listed) {
            const NodeId& p = partner_of(e, sources[read], direction);
            if (seen.insert(p).second) partners.push_back(p);
        }
        // Moved only after the loop, whose partner references point into these records.
        edges.push_back(std::move(*listed));
    }
    return read;
}

// Candidates without a live node get an entry with an empty optional, so a caller can tell a node
// that is missing from one that was not asked for.
ExecResult<CandidateNodes> read_candidate_nodes(std::string_view label, const std::vector<NodeId>& candidates,
                                                const Snapshot& snapshot) {
    CandidateNodes out;
    if (candidates.empty()) return out;
    auto nodes = KORVEL_TRY(storage_read(snapshot.batch_lookup_nodes(label, candidates)));
    if (nodes.size() != candidates.size())
        return err(runtime_error("batched endpoint membership returned a misaligned result"));
    out.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        // Turning a large batch into values takes as long as reading it.
        if (i % kNodesPerCheck == kNodesPerCheck - 1) {
            if (auto alive = snapshot.read_context().check(); !alive) return err(from_storage(std::move(alive).error()));
        }
        std::optional<RuntimeValue> value;
        if (nodes[i]) value = RuntimeValue::from_node_record(nodes[i]->id, nodes[i]->labels, nodes[i]->properties);
        // A repeated candidate keeps the first value stored for it.
        out.emplace(candidates[i], std::move(value));
    }
    return out;
}

}  // namespace korvel::walker
