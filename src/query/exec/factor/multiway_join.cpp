#include "query/exec/factor/multiway_join.h"

#include <limits>
#include <map>
#include <tuple>
#include <optional>
#include <span>

#include "core/profile.h"
#include "query/exec/factor/leapfrog.h"
#include "query/exec/walker/frame.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using factor::FactorizedTable;

// One relationship joining the level's variable to a bound one: the bound node's partners of
// the given types are the variable's candidates.
struct PartnerSpec {
    bool incoming = false;
    NodeId partner;
    const std::vector<std::string>* types = nullptr;
};

struct JoinState {
    FactorizedTable table;
    std::vector<std::optional<NodeId>> bound;
    std::vector<std::optional<NodeValue>> materialised;
    std::vector<factor::SharedName> names;
    uint64_t steps = 0;  // levels entered, for the periodic deadline check
    // Partner lists already read in this execution: a list of an early variable's node serves
    // every binding of the later levels below it instead of being read again for each.
    std::map<std::tuple<const std::string*, NodeId, bool>, std::vector<NodeId>> partners;
    size_t memo_ids = 0;
    // Candidate nodes already read, by (label, id); absent ones too.
    std::map<std::pair<const std::string*, NodeId>, std::optional<NodeValue>> nodes;
    std::optional<NodeValue> scratch;
};

// The node memo is dropped whole past this many entries.
constexpr size_t kMaxMemoNodes = size_t{1} << 20;

// The memo is dropped whole once it holds this many identifiers, keeping memory bounded.
constexpr size_t kMaxMemoIds = size_t{1} << 22;

struct JoinPlan {
    const std::vector<plan::JoinVar>& vars;
    const std::vector<size_t>& ordering;
    const std::vector<plan::JoinEdge>& edges;
    const Snapshot& snapshot;
};

template <class T>
ExecResult<T> read_of(StorageResult<T> r) {
    if (!r) return err(from_storage(std::move(r).error()));
    return std::move(r).value();
}

NodeValue node_value_of(const NodeRecord& r) {
    RuntimeValue v = RuntimeValue::from_node_record(r.id, r.labels, r.properties);
    return std::move(std::get<NodeValue>(v.variant()));
}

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
        specs.push_back(PartnerSpec{*v_is_from == right, *s.bound[*v_is_from ? e.to_idx : e.from_idx], &e.edge_types});
    }
    return specs;
}

ExecResult<const std::vector<NodeId>*> partners_of(const JoinPlan& p, JoinState& s, const std::string& type,
                                                   const NodeId& node, bool incoming) {
    const auto key = std::make_tuple(&type, node, incoming);
    if (auto it = s.partners.find(key); it != s.partners.end()) return &it->second;
    std::vector<NodeId> list = KORVEL_TRY(read_of(p.snapshot.sorted_partners(type, node, incoming, false)));
    if (s.memo_ids + list.size() > kMaxMemoIds) {
        s.partners.clear();
        s.memo_ids = 0;
    }
    s.memo_ids += list.size();
    return &s.partners.emplace(key, std::move(list)).first->second;
}

ExecResult<std::vector<NodeId>> candidate_list(const JoinPlan& p, JoinState& s, const PartnerSpec& spec) {
    const std::vector<std::string>& types = *spec.types;
    if (types.size() == 1) return *KORVEL_TRY(partners_of(p, s, types[0], spec.partner, spec.incoming));
    std::vector<std::vector<NodeId>> lists;
    lists.reserve(types.size());
    for (const std::string& t : types) lists.push_back(*KORVEL_TRY(partners_of(p, s, t, spec.partner, spec.incoming)));
    return leapfrog::merge_unique(lists);
}

// Every variable bound: count the relationship combinations and emit the binding that often.
ExecResult<void> emit_leaf(const JoinPlan& p, JoinState& s) {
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
            for (const std::string& t : e.edge_types) {
                if (KORVEL_TRY(read_of(p.snapshot.edge_exists(t, src, dst)))) ++count;
            }
        }
        if (__builtin_mul_overflow(multiplicity, count, &multiplicity))
            multiplicity = std::numeric_limits<uint64_t>::max();
        if (multiplicity == 0) return {};
    }
    factor::FactorEntry entry;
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
    s.table.leaves.insert(s.table.leaves.end(), static_cast<size_t>(multiplicity), index);
    return {};
}

ExecResult<void> join_level(const JoinPlan& p, JoinState& s, size_t level);

ExecResult<void> bind_and_descend(const JoinPlan& p, JoinState& s, size_t level, size_t v, const NodeRecord& r) {
    s.bound[v] = r.id;
    s.materialised[v] = node_value_of(r);
    return join_level(p, s, level + 1);
}

// The candidate's node when it exists, carries the variable's label and meets its predicates.
ExecResult<const std::optional<NodeValue>*> candidate_node(const JoinPlan& p, JoinState& s, const plan::JoinVar& var,
                                                           const NodeId& id) {
    const auto key = std::make_pair(var.label ? &*var.label : nullptr, id);
    if (auto it = s.nodes.find(key); it != s.nodes.end() && var.predicates.empty()) return &it->second;
    const auto found =
        KORVEL_TRY(read_of(var.label ? p.snapshot.lookup_node(*var.label, id) : p.snapshot.lookup_node_by_id(id)));
    std::optional<NodeValue> node;
    if (found && predicates::row_matches(found->properties, var.predicates)) node = node_value_of(*found);
    if (s.nodes.size() >= kMaxMemoNodes) s.nodes.clear();
    // Only variables without predicates share entries: the answer depends on the predicates.
    if (!var.predicates.empty()) {
        s.scratch = std::move(node);
        return &s.scratch;
    }
    return &s.nodes.insert_or_assign(key, std::move(node)).first->second;
}

ExecResult<void> join_level(const JoinPlan& p, JoinState& s, size_t level) {
    if (level == p.ordering.size()) return emit_leaf(p, s);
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
        for (const NodeRecord& r : heads) KORVEL_TRY(bind_and_descend(p, s, level, v, r));
    } else {
        std::vector<std::vector<NodeId>> lists;
        lists.reserve(specs.size());
        for (const PartnerSpec& spec : specs) lists.push_back(KORVEL_TRY(candidate_list(p, s, spec)));
        std::vector<std::span<const NodeId>> spans(lists.begin(), lists.end());
        for (const NodeId& id : leapfrog::intersect(spans)) {
            const std::optional<NodeValue>* node = KORVEL_TRY(candidate_node(p, s, var, id));
            if (!*node) continue;
            s.bound[v] = id;
            s.materialised[v] = **node;
            KORVEL_TRY(join_level(p, s, level + 1));
        }
    }
    s.bound[v].reset();
    s.materialised[v].reset();
    return {};
}

}  // namespace

ExecResult<FactorizedTable> execute_multiway_join_factor(const std::vector<plan::JoinVar>& vars,
                                                         const std::vector<size_t>& ordering,
                                                         const std::vector<plan::JoinEdge>& edges,
                                                         const Snapshot& snapshot) {
    ProfileGuard profile("walker::execute_multiway_join_factor");
    if (vars.empty()) return FactorizedTable::unit();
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
    JoinState s;
    s.table.entries.emplace_back();
    s.bound.resize(vars.size());
    s.materialised.resize(vars.size());
    for (const plan::JoinVar& var : vars) s.names.push_back(factor::shared_name(var.variable));
    KORVEL_TRY(join_level(JoinPlan{vars, ordering, edges, snapshot}, s, 0));
    return std::move(s.table);
}

}  // namespace korvel::walker
