/*
 * Joins several relationships at once by binding one variable per level, in the plan's order. The
 * first variable comes from a label scan; later levels intersect the partner lists of nodes
 * already bound and test the survivors before descending. A complete binding reaches a leaf step,
 * which appends an entry to the table or adds to a count. The levels share one state with the
 * current binding and the memos, so a level clears its variable before it returns. Counting can
 * instead run the same steps over dense positions.
 */
#include "query/exec/factor/multiway_join.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "query/exec/factor/leapfrog.h"
#include "query/exec/walker/dense_positions.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/frame.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using factor::FactorizedTable;

// One relationship joining the level's variable to a bound one: the bound node's partners of
// the given types are the variable's candidates.
struct PartnerSpec {
    // The direction as seen from the partner: true when the relationship points at it.
    bool incoming = false;
    NodeId partner;
    const std::vector<std::string>* types = nullptr;
};

// A node value shared by the memo and the bindings that hold it; null for no node.
using SharedNode = std::shared_ptr<const NodeValue>;

// The type is compared and hashed by address, so two relationships of the plan that name the same
// type keep separate entries. The strings must stay in place for as long as the memo lives.
struct PartnerKey {
    const std::string* type;
    NodeId node;
    bool incoming;
    bool operator==(const PartnerKey&) const = default;
};
struct PartnerKeyHash {
    size_t operator()(const PartnerKey& k) const noexcept {
        return std::hash<NodeId>()(k.node) ^ (std::hash<const void*>()(k.type) * 0x9E3779B97F4A7C15ull) ^
               size_t{k.incoming};
    }
};
// The label is held by address too, and is null for a variable without one. Two variables with the
// same label text therefore do not share entries.
struct NodeKey {
    const std::string* label;
    NodeId id;
    bool operator==(const NodeKey&) const = default;
};
struct NodeKeyHash {
    size_t operator()(const NodeKey& k) const noexcept {
        return std::hash<NodeId>()(k.id) ^ (std::hash<const void*>()(k.label) * 0x9E3779B97F4A7C15ull);
    }
};

struct JoinState {
    // Counting only: complete bindings are counted, never stored, and nodes never become values.
    bool count_only = false;
    uint64_t count = 0;
    FactorizedTable table;
    // Indexed by variable, not by level, like `materialised` and `names`. A value here is what
    // makes a relationship usable as a constraint on a later level.
    std::vector<std::optional<NodeId>> bound;
    std::vector<SharedNode> materialised;
    std::vector<factor::SharedName> names;
    uint64_t steps = 0;  // levels entered, for the periodic deadline check
    // Partner lists already read in this execution: a list of an early variable's node serves
    // every binding of the later levels below it instead of being read again for each.
    std::unordered_map<PartnerKey, std::shared_ptr<const std::vector<NodeId>>, PartnerKeyHash> partners;
    // Sum of the lengths of the lists put into `partners` since it was last cleared; its size
    // limit is tested against this.
    size_t memo_ids = 0;
    // Candidate nodes already read, by (label, id); absent ones too.
    std::unordered_map<NodeKey, SharedNode, NodeKeyHash> nodes;
    // When counting: whether a candidate is a live node carrying the label, by (label, id).
    std::unordered_map<NodeKey, bool, NodeKeyHash> present;
    // When counting: every live node of the head's label, from its scan (no predicates), so
    // later variables of that label are tested without a read.
    const std::string* scanned_label = nullptr;
    std::unordered_set<NodeId> scanned;
};

// The node memo is dropped whole past this many entries.
constexpr size_t kMaxMemoNodes = size_t{1} << 20;

// The memo is dropped whole once it holds this many identifiers, keeping memory bounded.
constexpr size_t kMaxMemoIds = size_t{1} << 22;

// Holds references only, so the plan's vectors and the snapshot must outlive it.
struct JoinPlan {
    const std::vector<plan::JoinVar>& vars;
    const std::vector<size_t>& ordering;
    const std::vector<plan::JoinEdge>& edges;
    const Snapshot& snapshot;
};

// Turns a storage error into an execution error, so that callers can pass both on in the same way.
template <class T>
ExecResult<T> read_of(StorageResult<T> r) {
    if (!r) return err(from_storage(std::move(r).error()));
    return std::move(r).value();
}

SharedNode node_value_of(const NodeRecord& r) {
    RuntimeValue v = RuntimeValue::from_node_record(r.id, r.labels, r.properties);
    return std::make_shared<const NodeValue>(std::move(std::get<NodeValue>(v.variant())));
}

// Collects one spec per relationship between `v` and a variable already bound. A relationship to a
// variable not yet bound is left for the level that binds it, and one from `v` to itself is left
// for the leaf.
ExecResult<std::vector<PartnerSpec>> partner_specs(const JoinPlan& p, const JoinState& s, size_t v) {
    std::vector<PartnerSpec> specs;
    for (const plan::JoinEdge& e : p.edges) {
        std::optional<bool> v_is_from;
        if (e.from_idx == v && e.to_idx != v && s.bound[e.to_idx]) v_is_from = true;
        else if (e.to_idx == v && e.from_idx != v && s.bound[e.from_idx]) v_is_from = false;
        if (!v_is_from) continue;
        if (e.direction == plan::Direction::Undirected) {
            return err(runtime_error(
                "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should canonicalise to Right or Left"));
        }
        const bool right = e.direction == plan::Direction::Right;
        // If `v` is the from end of a Right relationship, it points at the partner, so `v` is
        // looked up among the partner's incoming relationships. If `v` is the to end, the two
        // flags differ and the partner's outgoing side is read. Left swaps both cases.
        specs.push_back(PartnerSpec{*v_is_from == right, *s.bound[*v_is_from ? e.to_idx : e.from_idx], &e.edge_types});
    }
    return specs;
}

// Shared, so that a list stays valid for the level using it when the memo is dropped below.
ExecResult<std::shared_ptr<const std::vector<NodeId>>> partners_of(const JoinPlan& p, JoinState& s,
                                                                   const std::string& type, const NodeId& node,
                                                                   bool incoming) {
    const PartnerKey key{&type, node, incoming};
    if (auto it = s.partners.find(key); it != s.partners.end()) return it->second;
    auto list = std::make_shared<const std::vector<NodeId>>(
        KORVEL_TRY(read_of(p.snapshot.sorted_partners(type, node, incoming, false))));
    // Clearing comes before the insert, so the newest list is kept even when it is longer than the
    // limit by itself.
    if (s.memo_ids + list->size() > kMaxMemoIds) {
        s.partners.clear();
        s.memo_ids = 0;
    }
    s.memo_ids += list->size();
    s.partners.emplace(key, list);
    return list;
}

ExecResult<std::shared_ptr<const std::vector<NodeId>>> candidate_list(const JoinPlan& p, JoinState& s,
                                                                      const PartnerSpec& spec) {
    const std::vector<std::string>& types = *spec.types;
    if (types.size() == 1) return partners_of(p, s, types[0], spec.partner, spec.incoming);
    std::vector<std::vector<NodeId>> lists;
    lists.reserve(types.size());
    // The lists per type are memoised; their union is not, and is merged anew at each call. With
    // no types the union is empty and the variable gets no candidates.
    for (const std::string& t : types) lists.push_back(*KORVEL_TRY(partners_of(p, s, t, spec.partner, spec.incoming)));
    return std::make_shared<const std::vector<NodeId>>(leapfrog::merge_unique(lists));
}

// Every variable bound: count the relationship combinations and emit the binding that often.
ExecResult<void> emit_leaf(const JoinPlan& p, JoinState& s) {
    // Factors multiply: one relationship matched by 2 types and another matched by 3 make 6 rows
    // of the same binding.
    uint64_t multiplicity = 1;
    for (const plan::JoinEdge& e : p.edges) {
        if (!s.bound[e.from_idx]) return err(runtime_error("MultiwayJoin: from_idx not bound at leaf level"));
        if (!s.bound[e.to_idx]) return err(runtime_error("MultiwayJoin: to_idx not bound at leaf level"));
        if (e.direction == plan::Direction::Undirected)
            return err(runtime_error("MultiwayJoin v0: undirected edges not supported"));
        const bool right = e.direction == plan::Direction::Right;
        const NodeId& src = *s.bound[right ? e.from_idx : e.to_idx];
        const NodeId& dst = *s.bound[right ? e.to_idx : e.from_idx];
        uint64_t count = 0;
        if (e.edge_types.size() == 1 && e.from_idx != e.to_idx) {
            // The later of its two variables was taken from this very type's partner list, so
            // the relationship exists in this snapshot: no need to read it again.
            count = 1;
        } else {
            // Reached with several types, where the merged candidate list no longer tells which of
            // them matched, and for a relationship from a variable to itself, which no candidate
            // list has tested.
            for (const std::string& t : e.edge_types) {
                if (KORVEL_TRY(read_of(p.snapshot.edge_exists(t, src, dst)))) ++count;
            }
        }
        // Saturates instead of wrapping. A later factor of zero still brings the product to zero
        // and drops the binding.
        if (__builtin_mul_overflow(multiplicity, count, &multiplicity))
            multiplicity = std::numeric_limits<uint64_t>::max();
        if (multiplicity == 0) return {};
    }
    if (s.count_only) {
        uint64_t sum = 0;
        s.count = __builtin_add_overflow(s.count, multiplicity, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
        return {};
    }
    factor::FactorEntry entry;
    // The entry carries all variables at once, so it hangs straight from the root and shares no
    // prefix with other bindings.
    entry.parent = 0;
    entry.bindings.reserve(p.vars.size());
    for (size_t i = 0; i < p.vars.size(); ++i) {
        if (!s.materialised[i])
            return err(runtime_error(text_of("MultiwayJoin: variable `", p.vars[i].variable, "` not materialised at leaf level")));
        entry.bindings.push_back(factor::FactorBinding{RuntimeValue::node(*s.materialised[i]), s.names[i]});
    }
    const uint32_t index = KORVEL_TRY(s.table.append(std::move(entry)));
    // Repeats past what a table can hold could never be flattened.
    KORVEL_TRY(factor::check_entry_room(s.table.leaves.size(), multiplicity));
    // A repeated row costs one more index: multiplicity 3 stores the entry once and lists it three
    // times.
    s.table.leaves.insert(s.table.leaves.end(), static_cast<size_t>(multiplicity), index);
    return {};
}

ExecResult<void> join_level(const JoinPlan& p, JoinState& s, size_t level);

// Used for the scanned head, whose record comes from a scan given the label and the predicates, so
// no candidate test follows here. Clearing the binding again is left to join_level.
ExecResult<void> bind_and_descend(const JoinPlan& p, JoinState& s, size_t level, size_t v, const NodeRecord& r) {
    s.bound[v] = r.id;
    if (!s.count_only) s.materialised[v] = node_value_of(r);
    return join_level(p, s, level + 1);
}

// The candidates' nodes when they exist, carry the variable's label and meet its predicates,
// aligned with `ids`. Nodes not yet in the memo are read in one batch.
ExecResult<std::vector<SharedNode>> candidate_nodes(const JoinPlan& p, JoinState& s, const plan::JoinVar& var,
                                                    const std::vector<NodeId>& ids) {
    const std::string* label = var.label ? &*var.label : nullptr;
    const std::string_view read_label = label ? std::string_view(*label) : std::string_view();
    std::vector<SharedNode> out(ids.size());
    std::vector<NodeId> missing;
    std::vector<size_t> missing_at;
    // Only variables without predicates share memo entries: the answer depends on the predicates.
    const bool memo = var.predicates.empty();
    for (size_t i = 0; i < ids.size(); ++i) {
        if (memo) {
            if (auto it = s.nodes.find(NodeKey{label, ids[i]}); it != s.nodes.end()) {
                out[i] = it->second;
                continue;
            }
        }
        missing.push_back(ids[i]);
        missing_at.push_back(i);
    }
    if (missing.empty()) return out;
    const auto found = KORVEL_TRY(read_of(p.snapshot.batch_lookup_nodes(read_label, missing)));
    if (found.size() != missing.size())
        return err(runtime_error("invariant violation: batched node read returned a misaligned result"));
    // Hits were copied into `out` above, so clearing loses none of them, and doing it before the
    // inserts keeps the batch just read.
    if (memo && s.nodes.size() + missing.size() > kMaxMemoNodes) s.nodes.clear();
    for (size_t j = 0; j < missing.size(); ++j) {
        SharedNode node;
        if (found[j] && predicates::row_matches(found[j]->properties, var.predicates)) node = node_value_of(*found[j]);
        if (memo) s.nodes.insert_or_assign(NodeKey{label, missing[j]}, node);
        out[missing_at[j]] = std::move(node);
    }
    return out;
}

// When counting, whether each candidate may be bound, aligned with `ids`: the label test alone
// for a variable without predicates (remembered across bindings), the node read otherwise.
ExecResult<std::vector<bool>> candidates_present(const JoinPlan& p, JoinState& s, const plan::JoinVar& var,
                                                 const std::vector<NodeId>& ids) {
    const std::string* label = var.label ? &*var.label : nullptr;
    std::vector<bool> out(ids.size());
    // Label texts are compared here, not addresses, because the scan was made for another variable
    // with a label string of its own.
    if (var.predicates.empty() && label && s.scanned_label && *label == *s.scanned_label) {
        for (size_t i = 0; i < ids.size(); ++i) out[i] = s.scanned.count(ids[i]) > 0;
        return out;
    }
    // With predicates the label alone does not decide, so the nodes are read and a non-null one
    // counts as present. candidate_nodes keeps no memo in this case, so a node met again under
    // another binding is read again.
    if (!var.predicates.empty()) {
        const std::vector<SharedNode> nodes = KORVEL_TRY(candidate_nodes(p, s, var, ids));
        for (size_t i = 0; i < ids.size(); ++i) out[i] = nodes[i] != nullptr;
        return out;
    }
    std::vector<NodeId> missing;
    std::vector<size_t> missing_at;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (auto it = s.present.find(NodeKey{label, ids[i]}); it != s.present.end()) {
            out[i] = it->second;
        } else {
            missing.push_back(ids[i]);
            missing_at.push_back(i);
        }
    }
    if (missing.empty()) return out;
    std::vector<bool> found(missing.size());
    if (label) {
        EndpointMembership membership = KORVEL_TRY(endpoint_membership({*label}, missing, p.snapshot, true));
        if (!membership) return err(runtime_error("batched endpoint membership gave no answer"));
        for (size_t j = 0; j < missing.size(); ++j) {
            auto it = membership->find(missing[j]);
            // A node that has no entry in the answer counts as not present.
            found[j] = it != membership->end() && it->second;
        }
    } else {
        const auto nodes = KORVEL_TRY(read_of(p.snapshot.batch_lookup_nodes(std::string_view(), missing)));
        if (nodes.size() != missing.size())
            return err(runtime_error("invariant violation: batched node read returned a misaligned result"));
        // Without a label, a node that the snapshot returns is enough.
        for (size_t j = 0; j < missing.size(); ++j) found[j] = nodes[j].has_value();
    }
    if (s.present.size() + missing.size() > kMaxMemoNodes) s.present.clear();
    for (size_t j = 0; j < missing.size(); ++j) {
        s.present.insert_or_assign(NodeKey{label, missing[j]}, found[j]);
        out[missing_at[j]] = found[j];
    }
    return out;
}

// Binds the variable at `level` to each of its candidates in turn and recurses for the rest, so
// the recursion is as deep as there are variables. A failure returns at once and leaves the state
// half bound; the error then ends the whole execution, so nobody reads that state.
ExecResult<void> join_level(const JoinPlan& p, JoinState& s, size_t level) {
    if (level == p.ordering.size()) return emit_leaf(p, s);
    // Checks the read context at every 1024th level entered. Leaves return before the counter
    // moves.
    if ((++s.steps & 1023u) == 0) {
        auto checked = p.snapshot.read_context().check();
        if (!checked) return err(from_storage(std::move(checked).error()));
    }
    const size_t v = p.ordering[level];
    const plan::JoinVar& var = p.vars[v];
    const std::vector<PartnerSpec> specs = KORVEL_TRY(partner_specs(p, s, v));
    if (specs.empty()) {
        if (level > 0) {
            return err(runtime_error(text_of("MultiwayJoin: variable `", var.variable, "` at level ", level,
                                             " has no edge to a prior variable; planner emitted an unconnected ordering")));
        }
        if (!var.label) return err(runtime_error(text_of("MultiwayJoin v0: outer variable `", var.variable, "` requires a label")));
        const std::vector<NodeRecord> heads =
            KORVEL_TRY(read_of(p.snapshot.scan_label_with(std::nullopt, *var.label, var.predicates)));
        // A scan with predicates leaves out nodes of the label, and a later variable would then
        // lose valid candidates, so the set is filled from an unfiltered scan only.
        if (s.count_only && var.predicates.empty()) {
            s.scanned.reserve(heads.size());
            for (const NodeRecord& r : heads) s.scanned.insert(r.id);
            s.scanned_label = &*var.label;
        }
        for (const NodeRecord& r : heads) KORVEL_TRY(bind_and_descend(p, s, level, v, r));
    } else {
        std::vector<std::shared_ptr<const std::vector<NodeId>>> lists;
        lists.reserve(specs.size());
        for (const PartnerSpec& spec : specs) lists.push_back(KORVEL_TRY(candidate_list(p, s, spec)));
        std::vector<std::span<const NodeId>> spans;
        spans.reserve(lists.size());
        for (const auto& l : lists) spans.emplace_back(*l);
        // In a triangle with the first two variables bound to nodes 1 and 2, partners {3, 5, 8} of
        // node 1 and {5, 8, 9} of node 2 leave 5 and 8 as candidates for the third.
        const std::vector<NodeId> ids = leapfrog::intersect(spans);
        if (s.count_only) {
            const std::vector<bool> present = KORVEL_TRY(candidates_present(p, s, var, ids));
            for (size_t i = 0; i < ids.size(); ++i) {
                if (!present[i]) continue;
                s.bound[v] = ids[i];
                KORVEL_TRY(join_level(p, s, level + 1));
            }
            // Counting never fills `materialised`, so the binding is all there is to clear.
            s.bound[v].reset();
            return {};
        }
        const std::vector<SharedNode> nodes = KORVEL_TRY(candidate_nodes(p, s, var, ids));
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!nodes[i]) continue;
            s.bound[v] = ids[i];
            s.materialised[v] = nodes[i];
            KORVEL_TRY(join_level(p, s, level + 1));
        }
    }
    // Unbinding matters for the next candidate further up. If this variable stayed set, the level
    // before it would take it for a bound partner when entered again and intersect with the list
    // of a stale node.
    s.bound[v].reset();
    s.materialised[v].reset();
    return {};
}

// The levels use these numbers as vector indices without testing them again, so this has to run
// before join_level or DenseJoinCount.
ExecResult<void> check_join_plan(const std::vector<plan::JoinVar>& vars, const std::vector<size_t>& ordering,
                                 const std::vector<plan::JoinEdge>& edges) {
    if (ordering.size() != vars.size()) {
        return err(runtime_error(text_of("MultiwayJoin: ordering length ", ordering.size(),
                                         " does not match vars length ", vars.size())));
    }
    // A plan index outside the variables is a broken plan, refused before any read.
    for (size_t v : ordering) {
        if (v >= vars.size()) return err(runtime_error(text_of("invariant violation: MultiwayJoin ordering index ", v, " out of range")));
    }
    for (const plan::JoinEdge& e : edges) {
        if (e.from_idx >= vars.size() || e.to_idx >= vars.size())
            return err(runtime_error("invariant violation: MultiwayJoin edge index out of range"));
    }
    return {};
}

// The count over dense positions, for joins whose variables have no predicates and whose
// relationships have a direction: the same bindings, each candidate list a sorted array of
// positions (several types: their union) and the label test a lookup by label set.
class DenseJoinCount {
public:
    // Prepares, for a labelled variable, a table of the label sets that contain its label, so that
    // present() is a single lookup. A variable without a label gets an empty table, which
    // present() takes as no test.
    DenseJoinCount(const JoinPlan& p, const DenseGraph& g) : p_(p), g_(g), bound_(p.vars.size(), kFree) {
        for (const plan::JoinVar& var : p.vars)
            labelled_.push_back(var.label ? g.label_sets_with({*var.label}) : std::vector<uint8_t>{});
        unions_.resize(p.vars.size());
        lists_.resize(p.vars.size());
        candidates_.resize(p.vars.size());
    }

    // Looks at the first variable of the ordering, so there must be at least one. Joins with
    // undirected relationships are turned down here and go to the generic path, which reports them
    // as an error.
    static bool applies(const JoinPlan& p) {
        if (!p.vars[p.ordering.front()].label) return false;
        for (const plan::JoinVar& var : p.vars)
            if (!var.predicates.empty()) return false;
        for (const plan::JoinEdge& e : p.edges)
            if (e.direction == plan::Direction::Undirected || e.edge_types.empty()) return false;
        return true;
    }

    // Meant for one call per object, since the count is set to zero only at construction.
    ExecResult<uint64_t> run() {
        KORVEL_TRY(level(0));
        return count_;
    }

private:
    // Marks an unbound variable in `bound_`; level() compares with it to pick the relationships
    // that constrain the current variable.
    static constexpr uint32_t kFree = DenseGraph::kNone;

    bool present(size_t v, uint32_t at) const { return labelled_[v].empty() || labelled_[v][g_.label_set(at)]; }

    ExecResult<void> level(size_t depth) {
        if (depth == p_.ordering.size()) {
            leaf();
            return {};
        }
        if ((++steps_ & 1023u) == 0) KORVEL_TRY(check_read_context(p_.snapshot));
        const size_t v = p_.ordering[depth];
        if (depth == 0) {
            // Nothing else is bound yet, so no relationship can narrow the first variable and all
            // positions are walked, with the label as the only test.
            for (uint32_t at = 0; at < g_.size(); ++at) {
                if (!present(v, at)) continue;
                bound_[v] = at;
                KORVEL_TRY(level(1));
            }
            bound_[v] = kFree;
            return {};
        }
        // The candidate lists: one per relationship to a bound variable.
        std::vector<std::span<const uint32_t>>& lists = lists_[v];
        lists.clear();
        size_t unions = 0;
        for (const plan::JoinEdge& e : p_.edges) {
            bool v_is_from;
            if (e.from_idx == v && e.to_idx != v && bound_[e.to_idx] != kFree) v_is_from = true;
            else if (e.to_idx == v && e.from_idx != v && bound_[e.from_idx] != kFree) v_is_from = false;
            else continue;
            // The same rule as in partner_specs: the from end of a Right relationship and the to
            // end of a Left one read the partner's incoming side.
            const bool incoming = v_is_from == (e.direction == plan::Direction::Right);
            const uint32_t from = bound_[v_is_from ? e.to_idx : e.from_idx];
            if (e.edge_types.size() == 1) {
                const DenseAdjacency* a = g_.adjacency(e.edge_types[0], incoming);
                // A type without an adjacency gives an empty list rather than no list: the
                // relationship cannot hold, so no candidate may survive. Skipping it would drop
                // the constraint.
                lists.push_back(a ? a->of(from) : std::span<const uint32_t>());
                continue;
            }
            // Growing the outer vector moves the inner ones but leaves their elements in place, so
            // spans already taken from earlier unions stay valid.
            if (unions_[v].size() <= unions) unions_[v].emplace_back();
            std::vector<uint32_t>& merged = unions_[v][unions++];
            merged.clear();
            for (const std::string& t : e.edge_types)
                if (const DenseAdjacency* a = g_.adjacency(t, incoming)) merged.insert(merged.end(), a->of(from).begin(), a->of(from).end());
            std::sort(merged.begin(), merged.end());
            // A node reached through two types must be a candidate once; leaf() accounts for the
            // number of types. The sort before this is needed both for removing repeats and for
            // the binary searches below.
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
            lists.push_back(merged);
        }
        if (lists.empty()) return err(runtime_error(text_of("MultiwayJoin: variable `", p_.vars[v].variable, "` at level ", depth,
                                                            " has no edge to a prior variable; planner emitted an unconnected ordering")));
        std::sort(lists.begin(), lists.end(), [](auto a, auto b) { return a.size() < b.size(); });
        // The shortest list drives; the others are searched from where the last search ended.
        std::vector<uint32_t>& found = candidates_[v];
        found.clear();
        std::vector<const uint32_t*> at(lists.size());
        for (size_t i = 0; i < lists.size(); ++i) at[i] = lists[i].data();
        for (uint32_t c : lists[0]) {
            bool all = true;
            for (size_t i = 1; i < lists.size() && all; ++i) {
                // Candidates ascend, so a search never has to go back: for {3, 9} against {1, 3,
                // 5, 9} the second pointer stops at 3 and then at 9.
                at[i] = std::lower_bound(at[i], lists[i].data() + lists[i].size(), c);
                all = at[i] != lists[i].data() + lists[i].size() && *at[i] == c;
            }
            if (all && present(v, c)) found.push_back(c);
        }
        // Deeper levels reuse this level's buffers of other variables only.
        for (size_t i = 0; i < found.size(); ++i) {
            bound_[v] = candidates_[v][i];
            KORVEL_TRY(level(depth + 1));
        }
        bound_[v] = kFree;
        return {};
    }

    // Counts relationship combinations as emit_leaf does, but over positions, and without testing
    // that the variables are bound: level() gets here only after it has bound the whole ordering.
    void leaf() {
        uint64_t multiplicity = 1;
        for (const plan::JoinEdge& e : p_.edges) {
            uint64_t n = 0;
            if (e.edge_types.size() == 1 && e.from_idx != e.to_idx) {
                n = 1;  // the later variable came from this type's list
            } else {
                // Puts the ends in source and target order, because the search below goes through
                // the outgoing adjacency.
                const bool right = e.direction == plan::Direction::Right;
                const uint32_t src = bound_[right ? e.from_idx : e.to_idx];
                const uint32_t dst = bound_[right ? e.to_idx : e.from_idx];
                for (const std::string& t : e.edge_types)
                    if (const DenseAdjacency* a = g_.adjacency(t, false); a && DenseGraph::has_edge(*a, src, dst)) ++n;
            }
            if (__builtin_mul_overflow(multiplicity, n, &multiplicity)) multiplicity = std::numeric_limits<uint64_t>::max();
            if (multiplicity == 0) return;
        }
        // The builtin stores the wrapped sum on overflow, and the maximum replaces it, so a count
        // that is too large stays at the top instead of starting again from a small number.
        if (__builtin_add_overflow(count_, multiplicity, &count_)) count_ = std::numeric_limits<uint64_t>::max();
    }

    const JoinPlan& p_;
    const DenseGraph& g_;
    std::vector<uint32_t> bound_;
    std::vector<std::vector<uint8_t>> labelled_;
    // Per variable, reused across its bindings: the union lists, the candidate spans, the
    // candidates.
    std::vector<std::vector<std::vector<uint32_t>>> unions_;
    std::vector<std::vector<std::span<const uint32_t>>> lists_;
    std::vector<std::vector<uint32_t>> candidates_;
    uint64_t steps_ = 0;
    uint64_t count_ = 0;
};

}  // namespace

ExecResult<FactorizedTable> execute_multiway_join_factor(const std::vector<plan::JoinVar>& vars,
                                                         const std::vector<size_t>& ordering,
                                                         const std::vector<plan::JoinEdge>& edges,
                                                         const Snapshot& snapshot,
                                                         const plan::OutputSlots& slots) {
    ProfileGuard profile("walker::execute_multiway_join_factor");
    // Joining no variables gives one row without columns, not an empty result; count_multiway_join
    // answers 1 to match.
    if (vars.empty()) return FactorizedTable::unit();
    KORVEL_TRY(check_join_plan(vars, ordering, edges));
    JoinState s;
    // The root must be there before the first leaf step, which names entry 0 as the parent.
    s.table.entries.emplace_back();
    s.bound.resize(vars.size());
    s.materialised.resize(vars.size());
    const OutputBinder binder(slots);
    // A name is made once per variable and shared by all entries. Position i follows `vars`, not
    // the ordering, because emit_leaf writes the bindings in that order.
    for (size_t i = 0; i < vars.size(); ++i)
        s.names.push_back(factor::shared_name(vars[i].variable, binder.table(), binder.slot(i)));
    KORVEL_TRY(join_level(JoinPlan{vars, ordering, edges, snapshot}, s, 0));
    return std::move(s.table);
}

ExecResult<uint64_t> count_multiway_join(const std::vector<plan::JoinVar>& vars, const std::vector<size_t>& ordering,
                                         const std::vector<plan::JoinEdge>& edges, const Snapshot& snapshot) {
    ProfileGuard profile("walker::execute_multiway_join_factor");
    if (vars.empty()) return 1;
    KORVEL_TRY(check_join_plan(vars, ordering, edges));
    const JoinPlan plan{vars, ordering, edges, snapshot};
    // Both ways give the same count. When the dense one does not apply, or no graph is handed
    // back, the join runs through the snapshot below.
    if (DenseJoinCount::applies(plan)) {
        if (const std::shared_ptr<const DenseGraph> g = KORVEL_TRY(dense_graph_for(snapshot))) {
            ProfileGuard dense("walker::count_multiway_join_dense");
            return DenseJoinCount(plan, *g).run();
        }
    }
    JoinState s;
    // Neither names nor a root entry are set up, since emit_leaf returns before touching the table
    // when counting.
    s.count_only = true;
    s.bound.resize(vars.size());
    s.materialised.resize(vars.size());
    KORVEL_TRY(join_level(JoinPlan{vars, ordering, edges, snapshot}, s, 0));
    return s.count;
}

}  // namespace korvel::walker
