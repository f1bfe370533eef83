// Expand over a factorised table: every traversed relationship becomes one entry under the
// entry it was reached from, so the rows of one source share its prefix and a multi-hop path
// is a chain of entries.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "core/query_memory.h"
#include "core/query_row_cap.h"
#include "core/saturating.h"
#include "query/exec/factor/factor_operators.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using factor::FactorizedTable;

// An unbounded variable-length hop stops here.
constexpr uint32_t kFxMaxUnboundedHops = 64;
// Long expansions check the deadline and the row cap this often.
constexpr uint64_t kFxCheckEvery = 4096;
// Frontier nodes whose edges a level reads between two looks at the limits.
constexpr size_t kFxNodesPerCheck = 1024;
// Input leaves whose first hop is read in one batch.
constexpr size_t kFxLeavesPerBatch = 1024;

template <class Labels>
bool carries_all(const Labels& have, const std::vector<std::string>& want) {
    for (const std::string& l : want) {
        if (std::find(have.begin(), have.end(), l) == have.end()) return false;
    }
    return true;
}

// A relationship as a path sees it: traversed at most once per path.
struct FxEdgeKey {
    size_t type = 0;  // index into the expansion's types
    NodeId src, dst;
    bool operator==(const FxEdgeKey&) const = default;
};

struct FrontierItem {
    NodeId node;
    uint32_t entry = 0;  // the entry that reached the node: the parent of the next hop's entries
};

// One call's settings and the relationship keys of the entries it appended.
class FactorExpander {
public:
    FactorExpander(FactorizedTable& t, const plan::Expand& op, const std::optional<cypher::VariableLength>& range,
                   const Frame& f, uint8_t need, bool lazy)
        : t_(t), op_(op), f_(f), need_(static_cast<RelNeed>(need)), lazy_(lazy), base_(t.entries.size()),
          cap_(query_row_cap::current()) {
        // Target and relationship are the Expand's first two outputs.
        const OutputBinder slots(op.slots);
        target_ = factor::shared_name(op.target, slots.table(), slots.slot(0));
        if (range) {
            min_ = range->min.value;
            max_ = range->max.value == cypher::kUnboundedLength ? kFxMaxUnboundedHops : range->max.value;
        }
        // Relationship lists of variable-length hops are built per row, never here.
        if (!op.length && op.rel_variable) rel_ = factor::shared_name(*op.rel_variable, slots.table(), slots.slot(1));
        types_ = op.edge_types ? *op.edge_types : f.snapshot.relationship_types();
    }

    // Reads the first hop of leaves [start, end) ahead: their edges and far ends in one batch.
    // Stops before a leaf whose source is not a node or whose read fails, so that its error
    // comes in turn.
    ExecResult<void> read_first_hops(const std::vector<uint32_t>& leaves, size_t start, size_t end);
    // Expands the leaf at `position` of the input leaves.
    ExecResult<void> expand_leaf(uint32_t leaf, size_t position);

private:
    ExecResult<void> check_limits(uint64_t rows) const {
        KORVEL_TRY(check_deadline(f_));
        if (cap_ && rows > *cap_) return err(ExecError(exec_error::RowCapExceeded{*cap_}));
        return {};
    }
    // Appends a new entry and records its relationship (none for the zero-hop and null rows).
    ExecResult<uint32_t> append(factor::FactorEntry e, std::optional<FxEdgeKey> key) {
        const uint32_t index = KORVEL_TRY(t_.append(std::move(e)));
        if (max_ > 1) keys_.push_back(key);
        // The entries this call added, charged as they grow (the input's are its operator's).
        if ((index & 4095u) == 0 && query_memory::current())
            KORVEL_TRY(held_.set(saturating_add(factor::held_entries_bytes(t_.entries, base_),
                                                keys_.capacity() * sizeof(std::optional<FxEdgeKey>))));
        return index;
    }
    // Whether the relationship is already on the path that ends at `entry`.
    bool on_path(uint32_t entry, const FxEdgeKey& key) const {
        std::optional<uint32_t> at = entry;
        while (at && *at >= base_) {
            const auto& k = keys_[*at - base_];
            if (k && *k == key) return true;
            at = t_.entries[*at].parent;
        }
        return false;
    }
    size_t type_index(const std::string& type) const {
        if (types_.size() == 1) return 0;
        return static_cast<size_t>(std::find(types_.begin(), types_.end(), type) - types_.begin());
    }
    // The far ends of one level from one batched read.
    struct LevelEnds {
        EndpointMembership membership;
        CandidateNodes nodes;
    };
    const NodeId& far_end(const EdgeRecord& e, const NodeId& from) const {
        return partner_of(e, from, op_.direction);
    }
    ExecResult<void> read_ends(const std::vector<NodeId>& ends, LevelEnds& out) const;
    ExecResult<void> hop(uint32_t depth, std::vector<FrontierItem>& frontier, const std::optional<NodeId>& bound_id,
                         bool acceptable, EdgeList* first_edges);

    FactorizedTable& t_;
    const plan::Expand& op_;
    const Frame& f_;
    const RelNeed need_;
    const bool lazy_;
    const size_t base_;
    const std::optional<uint64_t> cap_;
    factor::SharedName target_, rel_;
    std::vector<std::string> types_;
    uint32_t min_ = 1, max_ = 1;
    std::vector<std::optional<FxEdgeKey>> keys_;  // by entry index - base_, only when max_ > 1
    std::vector<uint32_t> out_, pending_;
    query_memory::Hold held_{"Expand"};
    // The first hops read ahead: edges of the leaves at positions [first_start_, first_ready_).
    std::vector<EdgeList> first_edges_;
    LevelEnds first_ends_;
    size_t first_start_ = 0, first_ready_ = 0;

public:
    std::vector<uint32_t> take_leaves() { return std::move(out_); }
};

ExecResult<void> FactorExpander::read_ends(const std::vector<NodeId>& ends, LevelEnds& out) const {
    // The label test in lazy mode, else the nodes themselves (a single hop asks for the first
    // target label, a longer one walks through unlabelled nodes). A bound target needs neither.
    if (lazy_) {
        out.membership = KORVEL_TRY(endpoint_membership(op_.target_labels, ends, f_.snapshot, true));
    } else if (!op_.target_bound) {
        const std::string_view label =
            !op_.target_labels.empty() && max_ <= 1 ? std::string_view(op_.target_labels[0]) : std::string_view();
        out.nodes = KORVEL_TRY(read_candidate_nodes(label, ends, f_.snapshot));
    }
    return {};
}

ExecResult<void> FactorExpander::read_first_hops(const std::vector<uint32_t>& leaves, size_t start, size_t end) {
    first_edges_.clear();
    first_start_ = first_ready_ = start;
    if (max_ == 0 || op_.target_bound) return {};
    std::vector<NodeId> sources;
    for (size_t i = start; i < end; ++i) {
        const RuntimeValue* source = FactorizedTable::lookup(t_.entries, leaves[i], op_.source);
        const NodeValue* src = source ? source->get_if<NodeValue>() : nullptr;
        if (!src) break;
        sources.push_back(src->id);
    }
    std::vector<NodeId> ends;
    const size_t read = collect_first_levels(sources, types_, f_.snapshot, op_.direction, need_, first_edges_, ends);
    KORVEL_TRY(read_ends(ends, first_ends_));
    first_ready_ = start + read;
    return {};
}

ExecResult<void> FactorExpander::hop(uint32_t depth, std::vector<FrontierItem>& frontier,
                                     const std::optional<NodeId>& bound_id, bool acceptable, EdgeList* first_edges) {
    const Snapshot& s = f_.snapshot;
    KORVEL_TRY(check_limits(out_.size() + pending_.size() + frontier.size()));
    std::vector<EdgeList> edges;
    LevelEnds level_ends;
    const LevelEnds* read = &level_ends;
    if (depth == 1 && first_edges) {
        // Read ahead with the other leaves of its batch.
        edges.push_back(std::move(*first_edges));
        read = &first_ends_;
    } else {
        edges.reserve(frontier.size());
        for (const FrontierItem& item : frontier) {
            // Each node's edges are a lookup of their own: a long frontier is many of them.
            if (edges.size() % kFxNodesPerCheck == kFxNodesPerCheck - 1)
                KORVEL_TRY(check_limits(out_.size() + pending_.size()));
            if (op_.target_bound && max_ <= 1) {
                edges.push_back(bound_id ? KORVEL_TRY(lookup_edges_between(item.node, *bound_id, types_, s,
                                                                           op_.direction, need_))
                                         : EdgeList{});
            } else {
                edges.push_back(KORVEL_TRY(collect_edges(item.node, types_, s, op_.direction, need_)));
            }
        }
        std::vector<NodeId> ends;
        if (!op_.target_bound) {
            std::unordered_set<NodeId> seen;
            for (size_t i = 0; i < frontier.size(); ++i) {
                for (const EdgeRecord& e : edges[i]) {
                    const NodeId& far = far_end(e, frontier[i].node);
                    if (seen.insert(far).second) ends.push_back(far);
                }
            }
        }
        // One batched read for the level's far ends.
        KORVEL_TRY(read_ends(ends, level_ends));
    }
    const EndpointMembership& membership = read->membership;
    const CandidateNodes& nodes = read->nodes;
    const bool can_end = depth >= std::max<uint32_t>(min_, 1) && acceptable;
    std::vector<FrontierItem> next;
    uint64_t seen_edges = 0;
    for (size_t i = 0; i < frontier.size(); ++i) {
        const FrontierItem item = frontier[i];
        for (const EdgeRecord& e : edges[i]) {
            if (++seen_edges % kFxCheckEvery == 0) KORVEL_TRY(check_limits(out_.size() + pending_.size() + next.size()));
            const NodeId far = far_end(e, item.node);
            std::optional<FxEdgeKey> key;
            if (max_ > 1) {
                key = FxEdgeKey{type_index(e.edge_type), e.src, e.dst};
                if (on_path(item.entry, *key)) continue;
            }
            factor::FactorEntry entry;
            entry.parent = item.entry;
            if (rel_) {
                entry.bindings.push_back(factor::FactorBinding{
                    RuntimeValue::from_rel_record(e.edge_type, e.src, e.dst, e.properties), rel_});
            }
            bool labelled = true;
            if (op_.target_bound) {
                // The bound node's labels were checked once; only the bound node can end a match.
            } else if (lazy_) {
                if (!membership) continue;
                auto it = membership->find(far);
                if (it == membership->end() || !it->second) continue;
                entry.bindings.push_back(factor::FactorBinding{
                    RuntimeValue::node(NodeValue{far, op_.target_labels, {}, true}), target_});
            } else {
                auto it = nodes.find(far);
                if (it == nodes.end() || !it->second) continue;
                const bool has_labels = carries_all(it->second->get_if<NodeValue>()->labels, op_.target_labels);
                if (max_ > 1) {
                    // A node without the labels still leads further; it cannot end a match.
                    labelled = has_labels;
                } else if (!has_labels) {
                    continue;
                }
                entry.bindings.push_back(factor::FactorBinding{*it->second, target_});
            }
            const uint32_t index = KORVEL_TRY(append(std::move(entry), key));
            next.push_back(FrontierItem{far, index});
            if (can_end && labelled && (!bound_id || far == *bound_id)) pending_.push_back(index);
        }
    }
    frontier = std::move(next);
    return {};
}

ExecResult<void> FactorExpander::expand_leaf(uint32_t leaf, size_t position) {
    KORVEL_TRY(check_limits(out_.size()));
    const RuntimeValue* source = FactorizedTable::lookup(t_.entries, leaf, op_.source);
    if (!source) return err(runtime_error(text_of("Expand source `", op_.source, "` is not bound in the input row")));
    const NodeValue* src = source->get_if<NodeValue>();
    if (!src && !source->is_null()) return err(runtime_error(text_of("Expand source `", op_.source, "` is not a Node")));
    std::optional<NodeId> bound_id;
    bool acceptable = true;
    if (op_.target_bound) {
        const RuntimeValue* bound = FactorizedTable::lookup(t_.entries, leaf, op_.target);
        const NodeValue* node = bound ? bound->get_if<NodeValue>() : nullptr;
        if (!bound || (!node && !bound->is_null())) {
            std::optional<RuntimeValue> shown;
            if (bound) shown = *bound;
            return err(runtime_error(text_of("Expand back-reference target `", op_.target, "` is not a Node (got ",
                                             debug_optional(shown), ")")));
        }
        acceptable = node && carries_all(node->labels, op_.target_labels);
        if (node) bound_id = node->id;
    }
    pending_.clear();
    // A source bound to null (an earlier OPTIONAL MATCH found nothing) matches nothing.
    if (src) {
        // The zero-length match binds the source node itself, whole (a projected source is read back).
        std::optional<NodeValue> read_back;
        const NodeValue* zero = min_ == 0 ? src : nullptr;
        if (zero && src->projected) {
            read_back = KORVEL_TRY(whole_node(*src, f_.snapshot));
            zero = read_back ? &*read_back : nullptr;
        }
        if (zero && acceptable && carries_all(zero->labels, op_.target_labels) && (!bound_id || *bound_id == src->id)) {
            factor::FactorEntry entry;
            entry.parent = leaf;
            if (!op_.target_bound) entry.bindings.push_back(factor::FactorBinding{RuntimeValue::node(*zero), target_});
            pending_.push_back(KORVEL_TRY(append(std::move(entry), std::nullopt)));
        }
        std::vector<FrontierItem> frontier;
        if (acceptable) frontier.push_back(FrontierItem{src->id, leaf});
        EdgeList* first = position >= first_start_ && position < first_ready_ ? &first_edges_[position - first_start_]
                                                                               : nullptr;
        for (uint32_t depth = 1; depth <= max_ && !frontier.empty(); ++depth)
            KORVEL_TRY(hop(depth, frontier, bound_id, acceptable, first));
    }
    if (!pending_.empty()) {
        out_.insert(out_.end(), pending_.begin(), pending_.end());
    } else if (op_.optional) {
        factor::FactorEntry entry;
        entry.parent = leaf;
        if (rel_) entry.bindings.push_back(factor::FactorBinding{RuntimeValue::null(), rel_});
        if (!op_.target_bound) entry.bindings.push_back(factor::FactorBinding{RuntimeValue::null(), target_});
        out_.push_back(KORVEL_TRY(append(std::move(entry), std::nullopt)));
    }
    return {};
}

}  // namespace

FactorResult execute_expand_factor(FactorizedTable input, const plan::Expand& op,
                                   const std::optional<cypher::VariableLength>& range, const Frame& f,
                                   uint8_t rel_need, bool lazy_target) {
    ProfileGuard profile("walker::execute_expand_factor");
    const std::vector<uint32_t> leaves = std::move(input.leaves);
    input.leaves.clear();
    FactorExpander expander(input, op, range, f, rel_need, lazy_target);
    for (size_t start = 0; start < leaves.size();) {
        const size_t end = std::min(leaves.size(), start + kFxLeavesPerBatch);
        KORVEL_TRY(expander.read_first_hops(leaves, start, end));
        for (size_t i = start; i < end; ++i) KORVEL_TRY(expander.expand_leaf(leaves[i], i));
        start = end;
    }
    input.leaves = expander.take_leaves();
    return input;
}

}  // namespace korvel::walker
