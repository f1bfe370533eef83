/*
 * Computes the distinct targets of a variable-length expansion with a breadth-first walk per input
 * row. distinct_target_ids first tries the walk over dense positions and, when no graph or no
 * answer comes back, starts again from the first row over storage reads. Both walks must claim,
 * emit and count in the same order, since the caller cannot tell which one ran. In each, a node is
 * claimed once per row but listed once for the whole input, and repeated emissions still count
 * towards the row cap.
 */
#include "query/exec/walker/distinct_walk.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "core/profile.h"
#include "core/query_memory.h"
#include "query/exec/walker/dense_positions.h"
#include "query/exec/walker/live_nodes.h"
#include "query/exec/walker/node_positions.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

constexpr uint8_t kLive = 1;      // a live node: the walk goes through it
constexpr uint8_t kLabelled = 2;  // and it carries every target label: the walk may end there

// What the walk knows of each node it met, by position in `met`.
class NodeStates {
public:
    NodeStates(const Snapshot& s, const std::vector<std::string>& labels)
        : s_(s), labels_(labels), live_(s, {}), labelled_(s, labels) {}

    // Valid only for ids already passed to learn: for an unknown id, find gives kNone, which is no
    // index into states_.
    uint8_t state(const NodeId& id) const { return states_[met_.find(id)]; }

    // Learns the state of every id not met yet, in one read.
    ExecResult<void> learn(std::span<const NodeId> ids) {
        fresh_.clear();
        for (const NodeId& id : ids) {
            if (met_.full()) return err(runtime_error("distinct expansion met more than 2^31 distinct nodes"));
            // met_ and states_ grow together, so a node's position in one is its index in the
            // other. An id repeated within `ids` is added to fresh_ only once.
            if (met_.emplace(id).second) {
                fresh_.push_back(id);
                states_.push_back(0);
            }
        }
        if (fresh_.empty()) return {};
        // When both sets are at hand, states come from lookups alone; if either is null, the node
        // records are read instead. Without target labels the live set answers both questions.
        const NodePositions* live = KORVEL_TRY(live_.set_for(met_.ids().size()));
        const NodePositions* labelled = labels_.empty() ? live : KORVEL_TRY(labelled_.set_for(met_.ids().size()));
        if (live && labelled) {
            for (const NodeId& id : fresh_) {
                uint8_t st = live->find(id) != NodePositions::kNone ? kLive : 0;
                if (labelled->find(id) != NodePositions::kNone) st |= kLabelled;
                states_[met_.find(id)] = st;
            }
            return {};
        }
        // Sorting is free to reorder fresh_, because each state is stored through the id's
        // position in met_. The records are matched to fresh_ by index, so the sort must come
        // before the read.
        std::sort(fresh_.begin(), fresh_.end());
        const auto nodes = KORVEL_TRY(storage_read(s_.batch_lookup_nodes(std::string_view(), fresh_)));
        if (nodes.size() != fresh_.size())
            return err(runtime_error("batched endpoint membership returned a misaligned result"));
        for (size_t i = 0; i < fresh_.size(); ++i) {
            // A node without a record keeps the 0 it got when it was met, so the walk neither
            // emits it nor goes through it.
            if (!nodes[i]) continue;
            const bool all = std::all_of(labels_.begin(), labels_.end(),
                                         [&](const std::string& l) { return nodes[i]->labels.count(l) > 0; });
            states_[met_.find(fresh_[i])] = all ? (kLive | kLabelled) : kLive;
        }
        return {};
    }

private:
    // Both are references: the snapshot and the label list must outlive this object.
    const Snapshot& s_;
    const std::vector<std::string>& labels_;
    LiveNodeAnswers live_, labelled_;
    NodePositions met_;
    std::vector<uint8_t> states_;
    std::vector<NodeId> fresh_;
};

// The row's source node; null for a source an earlier OPTIONAL MATCH left null, which matches
// nothing; an error for anything else.
ExecResult<const NodeValue*> walk_source(const Row& row, const plan::Expand& op) {
    // A missing column is an error, unlike a column that holds null, which yields a null pointer
    // and makes the callers skip the row.
    auto it = row.find(op.source);
    if (const NodeValue* source = it == row.end() ? nullptr : it->second.get_if<NodeValue>()) return source;
    if (it != row.end() && it->second.is_null()) return static_cast<const NodeValue*>(nullptr);
    return err(runtime_error(text_of("Expand source `", op.source, "` is not a Node")));
}

// Whether the zero-length match emits the source itself.
bool emits_source(const NodeValue& source, const plan::Expand& op, uint32_t min) {
    // Labels are checked on the node value carried by the row, without a read. An empty label list
    // accepts any source.
    return min == 0 && std::all_of(op.target_labels.begin(), op.target_labels.end(), [&](const std::string& l) {
               return std::find(source.labels.begin(), source.labels.end(), l) != source.labels.end();
           });
}

// The same walk over dense positions: per-row claims are marked by row number in one array, so
// nothing is cleared or allocated per row or per hop. None when a source has no position.
ExecResult<std::optional<std::vector<NodeId>>> dense_target_ids(const plan::Expand& op, uint32_t min, uint32_t max,
                                                                const Rows& input, const DenseGraph& g,
                                                                const Frame& f) {
    ProfileGuard profile("walker::distinct_target_ids_dense");
    const std::vector<std::string> types = op.edge_types ? *op.edge_types : f.snapshot.relationship_types();
    // Only two cases are told apart, so the operator has to be directed; an undirected one would
    // be walked as outgoing.
    const bool incoming = op.direction == cypher::Direction::Left;
    std::vector<const DenseAdjacency*> lists;
    for (const std::string& t : types)
        if (const DenseAdjacency* a = g.adjacency(t, incoming)) lists.push_back(a);
    const bool any_label = op.target_labels.empty();
    const std::vector<uint8_t> labelled = g.label_sets_with(op.target_labels);
    query_memory::Hold held("Expand");
    // Five bytes per node, four for claimed and one for emitted: a graph of 1,000,000 nodes needs
    // room for 5,000,000 bytes. Without that room the caller walks storage.
    if (!hold_if_room(held, uint64_t{g.size()} * (sizeof(uint32_t) + 1))) return std::optional<std::vector<NodeId>>();
    std::vector<uint32_t> claimed(g.size(), 0);  // the row number (from 1) that last claimed it
    std::vector<uint8_t> emitted(g.size(), 0);
    std::vector<uint32_t> order;  // emitted positions, in first-emission order
    uint64_t rows = 0;
    // Two input rows that both reach b add b to order once but raise rows by two, as the row
    // expansion would hold two rows.
    auto emit = [&](uint32_t at) -> ExecResult<void> {
        if (!emitted[at]) {
            emitted[at] = 1;
            order.push_back(at);
        }
        return check_row_cap(++rows);
    };
    std::vector<uint32_t> frontier, next;
    uint32_t row_number = 0;
    uint64_t walked = 0;
    for (const Row& row : input) {
        KORVEL_TRY(check_deadline(f));
        const NodeValue* source = KORVEL_TRY(walk_source(row, op));
        if (!source) continue;
        const uint32_t start = g.position(source->id);
        // Results of earlier rows live only in locals, so giving up here loses nothing: the
        // storage walk produces them again.
        if (start == DenseGraph::kNone) return std::optional<std::vector<NodeId>>();
        if (emits_source(*source, op, min)) KORVEL_TRY(emit(start));
        // Zero in claimed means never claimed, so numbering starts at 1. After a wrap, marks left
        // by old rows would pass for claims of the current one.
        if (++row_number == 0) return std::optional<std::vector<NodeId>>();  // 2^32 rows: read storage instead
        frontier.assign(1, start);
        // For a->b->c with min 1 and max 2, depth 1 emits b and queues it, depth 2 emits c and
        // queues nothing, and the empty frontier ends the row.
        for (uint32_t depth = 1; !frontier.empty() && depth <= max; ++depth) {
            next.clear();
            for (uint32_t from : frontier) {
                for (const DenseAdjacency* a : lists) {
                    const std::span<const uint32_t> partners = a->of(from);
                    // Counts partners rather than nodes and carries over between levels and rows,
                    // so many small levels still lead to a deadline check.
                    walked += partners.size();
                    for (uint32_t p : partners) {
                        if (claimed[p] == row_number) continue;
                        // Claimed before the depth and label tests, so the first depth decides.
                        // With min 2 and edges a->b, a->c, c->b, node b is claimed at depth 1 and
                        // not emitted for this row when c leads to it again.
                        claimed[p] = row_number;
                        if (depth >= std::max<uint32_t>(min, 1) && (any_label || labelled[g.label_set(p)]))
                            KORVEL_TRY(emit(p));
                        // Queued whether or not it was emitted: a node lacking the target labels
                        // can still lead to one that has them.
                        if (depth < max) next.push_back(p);
                    }
                }
                if (walked >= 65536) {
                    walked = 0;
                    KORVEL_TRY(check_deadline(f));
                }
            }
            std::swap(frontier, next);
        }
    }
    std::vector<NodeId> out;
    out.reserve(order.size());
    for (uint32_t at : order) out.push_back(g.id(at));
    return std::optional<std::vector<NodeId>>(std::move(out));
}

}  // namespace

// An operator without edge types walks each type the snapshot lists. The row count starts from
// zero here, whatever the dense walk had counted before it gave up.
ExecResult<std::vector<NodeId>> distinct_target_ids(const plan::Expand& op, uint32_t min, uint32_t max,
                                                    const Rows& input, const Frame& f) {
    if (const std::shared_ptr<const DenseGraph> g = KORVEL_TRY(dense_graph_for(f))) {
        if (auto ids = KORVEL_TRY(dense_target_ids(op, min, max, input, *g, f))) return std::move(*ids);
    }
    ProfileGuard profile("walker::distinct_target_ids");
    const Snapshot& s = f.snapshot;
    const std::vector<std::string> types = op.edge_types ? *op.edge_types : s.relationship_types();
    const bool incoming = op.direction == cypher::Direction::Left;
    NodeStates states(s, op.target_labels);
    NodePositions emitted;  // its ids in first-emission order are the answer
    uint64_t rows = 0;      // the rows the row expansion would hold
    auto emit = [&](const NodeId& id) -> ExecResult<void> {
        if (emitted.full()) return err(runtime_error("distinct expansion met more than 2^31 distinct nodes"));
        emitted.emplace(id);
        return check_row_cap(++rows);
    };
    NodePositions seen;  // per input row: nodes claimed by a level, live or not
    std::vector<NodeId> frontier, next, partners;
    std::vector<PartnerLists> lists(types.size());
    for (const Row& row : input) {
        KORVEL_TRY(check_deadline(f));
        const NodeValue* source = KORVEL_TRY(walk_source(row, op));
        if (!source) continue;
        if (emits_source(*source, op, min)) KORVEL_TRY(emit(source->id));
        // The start is not claimed: a cycle may reach it again.
        seen.clear();
        frontier.assign(1, source->id);
        for (uint32_t depth = 1; !frontier.empty() && depth <= max; ++depth) {
            KORVEL_TRY(check_deadline(f));
            partners.clear();
            // One read per type covers the whole level, and lists[k].of(i) holds the partners of
            // frontier[i]. The joined partners list serves only to learn their states.
            for (size_t k = 0; k < types.size(); ++k) {
                lists[k] = KORVEL_TRY(storage_read(s.batch_sorted_partners(types[k], frontier, incoming)));
                partners.insert(partners.end(), lists[k].partners.begin(), lists[k].partners.end());
            }
            // Must run before the loop below, which asks for the state of each partner.
            KORVEL_TRY(states.learn(partners));
            next.clear();
            // The nesting sets the emission order. With frontier [a,b] and types [X,Y] it is a by
            // X, a by Y, b by X, b by Y, although the reads above went type by type. Swapping the
            // loops would change the order of the answer.
            for (size_t i = 0; i < frontier.size(); ++i) {
                for (size_t k = 0; k < types.size(); ++k) {
                    for (const NodeId& p : lists[k].of(i)) {
                        // The first claim of a node stands, even when it is no live node.
                        if (seen.full()) return err(runtime_error("distinct expansion met more than 2^31 distinct nodes"));
                        if (!seen.emplace(p).second) continue;
                        const uint8_t st = states.state(p);
                        if (!(st & kLive)) continue;
                        if (depth >= std::max<uint32_t>(min, 1) && (st & kLabelled)) KORVEL_TRY(emit(p));
                        if (depth < max) next.push_back(p);
                    }
                }
            }
            std::swap(frontier, next);
        }
    }
    return emitted.ids();
}

// Entry k of the result is the index in `ids` of the k-th smallest id: [c,a,b] gives [1,2,0].
// Indexes are kept in 32 bits, so the list must have fewer than 2^32 entries. The order among
// equal ids is unspecified.
std::vector<uint32_t> ascending_order(const std::vector<NodeId>& ids) {
    // Ids order as their bytes do: as two big-endian words.
    struct Key {
        uint64_t high, low;
        uint32_t at;
    };
    std::vector<Key> keys;
    keys.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t a, b;
        std::memcpy(&a, ids[i].bytes.data(), 8);
        std::memcpy(&b, ids[i].bytes.data() + 8, 8);
        // On a little-endian machine the swap makes the first byte the most significant. Words
        // ending in bytes 01 00 and 00 ff become 256 and 255, so the first sorts later, as in a
        // byte-wise comparison.
        keys.push_back({__builtin_bswap64(a), __builtin_bswap64(b), static_cast<uint32_t>(i)});
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& x, const Key& y) { return x.high != y.high ? x.high < y.high : x.low < y.low; });
    std::vector<uint32_t> out;
    out.reserve(keys.size());
    for (const Key& k : keys) out.push_back(k.at);
    return out;
}

}  // namespace korvel::walker
