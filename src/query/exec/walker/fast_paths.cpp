#include "query/exec/walker/fast_paths.h"

#include <algorithm>

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/operators.h"
#include "query/exec/walker/distinct_walk.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/row_sets.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/sort.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using Declined = std::optional<Rows>;

bool plain_sort(const plan::TopN& t) {
    return t.skip.kind == plan::CountValue::Kind::Literal && t.skip.value == 0 &&
           t.limit.kind == plan::CountValue::Kind::Literal && t.limit.value == plan::kNoLimit;
}

// Stored kinds that ORDER BY places before strings.
bool sorts_before_strings(const Value& v) {
    return v.get_if<ValueList>() || v.get_if<PropertyMap>() || v.get_if<DateDays>() || v.get_if<DateTimeMicros>();
}

// The distinct strings of an IN list that names no row variable, or none when it holds
// anything but strings and nulls or is not such a list.
ExecResult<std::optional<std::vector<std::string>>> constant_string_list(const cypher::Expr& list,
                                                                         const Params& params) {
    using Strings = std::optional<std::vector<std::string>>;
    if (const cypher::ListLiteral* literal = list.get_if<cypher::ListLiteral>()) {
        for (const cypher::Expr& e : literal->items) {
            if (!e.is<cypher::Literal>() && !e.is<cypher::Parameter>()) return Strings();
        }
    } else if (!list.is<cypher::Parameter>()) {
        return Strings();
    }
    // A missing parameter is the general path's error to give.
    auto value = expr::evaluate(list, Row{}, params);
    if (!value) return Strings();
    const RuntimeList* items = value->get_if<RuntimeList>();
    if (!items) return Strings();
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const RuntimeValue& v : *items) {
        if (v.is_null()) continue;
        const std::string* s = v.get_if<std::string>();
        if (!s) return Strings();
        out.push_back(*s);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return Strings(std::move(out));
}

// Whether the record holds one of `sorted` (distinct strings) under `property`: IN over a list of
// strings and nulls is true exactly then (a value of another kind equals no string).
bool holds_one_of(const NodeRecord& r, const std::string& property, const std::vector<std::string>& sorted) {
    auto p = r.properties.find(property);
    const std::string* s = p == r.properties.end() ? nullptr : p->second.get_if<std::string>();
    return s && std::binary_search(sorted.begin(), sorted.end(), *s);
}

// The live nodes of `label` (every label when empty) that the property's equality indexes name
// for the distinct `strings`, ascending by id, not yet tested; none when the index cannot answer
// for one of them.
ExecResult<std::optional<std::vector<NodeRecord>>> indexed_string_candidates(
    const std::string& label, const std::string& property, const std::vector<std::string>& strings,
    const std::optional<std::vector<std::string>>& projection, const Frame& f) {
    using Out = std::optional<std::vector<NodeRecord>>;
    std::vector<NodeId> ids;
    for (const std::string& s : strings) {
        KORVEL_TRY(check_deadline(f));
        auto answer = f.snapshot.indexed_node_ids_by_property_value(label, property, Value::str(s), std::nullopt,
                                                                    std::nullopt, std::nullopt);
        if (!answer) return err(from_storage(std::move(answer).error()));
        if (answer->kind != IndexedIds::Kind::Ids) return Out();
        ids.insert(ids.end(), answer->ids.begin(), answer->ids.end());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto nodes = projection ? f.snapshot.batch_lookup_nodes_projected(label, ids, *projection)
                            : f.snapshot.batch_lookup_nodes(label, ids);
    if (!nodes) return err(from_storage(std::move(nodes).error()));
    std::vector<NodeRecord> out;
    out.reserve(nodes->size());
    for (std::optional<NodeRecord>& r : *nodes) {
        if (r) out.push_back(std::move(*r));
    }
    return Out(std::move(out));
}

}  // namespace

ExecResult<std::vector<NodeRecord>> nodes_with_property_in(const std::string& label, const std::string& property,
                                                           const RuntimeValue& list, const Frame& f) {
    std::vector<NodeRecord> out;
    const RuntimeList* items = list.get_if<RuntimeList>();
    if (!items) return out;
    std::vector<std::string> strings;
    bool strings_only = true;
    for (const RuntimeValue& v : *items) {
        if (const std::string* s = v.get_if<std::string>()) {
            strings.push_back(*s);
        } else if (!v.is_null()) {
            strings_only = false;
        }
    }
    if (strings_only) {
        if (strings.empty()) return out;
        std::sort(strings.begin(), strings.end());
        strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
        if (auto found = KORVEL_TRY(indexed_string_candidates(label, property, strings, std::nullopt, f))) {
            for (NodeRecord& r : *found) {
                if (holds_one_of(r, property, strings)) out.push_back(std::move(r));
            }
            return out;
        }
    }
    // Only strings are indexed: anything else is found by one scan, each node tested as IN tests.
    KORVEL_TRY(check_deadline(f));
    auto scanned = label.empty() ? f.snapshot.scan_all_nodes() : f.snapshot.scan_label(label);
    if (!scanned) return err(from_storage(std::move(scanned).error()));
    for (NodeRecord& r : *scanned) {
        auto p = r.properties.find(property);
        if (p == r.properties.end()) continue;
        const RuntimeValue hit = expr::in_list(RuntimeValue::from_value(p->second), list);
        const bool* yes = hit.get_if<bool>();
        if (yes && *yes) out.push_back(std::move(r));
    }
    return out;
}

ExecResult<std::optional<Rows>> indexed_in_scan(const plan::Filter& filter, const Frame& f) {
    const plan::NodeScan* scan = filter.input ? filter.input->get_if<plan::NodeScan>() : nullptr;
    if (!scan || !scan->label || !scan->predicates.empty()) return Declined();
    const cypher::In* in = filter.predicate.get_if<cypher::In>();
    const cypher::PropertyAccess* access = in && in->left ? in->left->get_if<cypher::PropertyAccess>() : nullptr;
    const cypher::Variable* base = access && access->target ? access->target->get_if<cypher::Variable>() : nullptr;
    if (!base || base->name.name != scan->variable || !in->right) return Declined();
    const std::string& property = access->key.name;
    // The scan's rows carry only the projected properties; the test below must see this one.
    if (scan->projection &&
        std::find(scan->projection->begin(), scan->projection->end(), property) == scan->projection->end())
        return Declined();
    const auto strings = KORVEL_TRY(constant_string_list(*in->right, f.params));
    if (!strings) return Declined();
    auto nodes = KORVEL_TRY(indexed_string_candidates(*scan->label, property, *strings, scan->projection, f));
    if (!nodes) return Declined();
    Rows out;
    const OutputBinder slots(scan->slots);
    for (const NodeRecord& r : *nodes) {
        // The index names candidates; the value decides, as the predicate does over the scan.
        if (!holds_one_of(r, property, *strings)) continue;
        Row row = slots.fresh(1);
        slots.bind(row, 0, scan->variable,
                    RuntimeValue::from_node_record(r.id, r.labels, r.properties, scan->projection.has_value()));
        out.push_back(std::move(row));
    }
    return std::optional<Rows>(std::move(out));
}

ExecResult<std::optional<Rows>> ordered_scan_by_string_property(const plan::LogicalPlan& input,
                                                                const std::vector<plan::SortKey>& keys,
                                                                uint64_t k, const Frame& f) {
    const plan::NodeScan* scan = input.get_if<plan::NodeScan>();
    if (keys.size() != 1 || keys.front().descending || !scan || !scan->label || !scan->predicates.empty())
        return Declined();
    const cypher::PropertyAccess* access = keys.front().expr.get_if<cypher::PropertyAccess>();
    const cypher::Variable* base = access && access->target ? access->target->get_if<cypher::Variable>() : nullptr;
    if (!base || base->name.name != scan->variable) return Declined();

    auto ids = f.snapshot.ordered_node_ids_by_string_property(*scan->label, access->key.name, k);
    if (!ids) return err(from_storage(std::move(ids).error()));
    // Only an answer of exactly k ids says that no other node precedes them.
    if (!*ids || (*ids)->size() != k) return Declined();
    // Nothing stops a node from holding a date, list or map under a declared string property, and
    // those sort before every string; only the property's values are read to rule them out.
    const std::vector<std::string> only{access->key.name};
    auto values = f.snapshot.scan_label_projected_limited(*scan->label, only, {}, UINT64_MAX);
    if (!values) return err(from_storage(std::move(values).error()));
    for (const NodeRecord& n : *values) {
        auto v = n.properties.find(access->key.name);
        if (v != n.properties.end() && sorts_before_strings(v->second)) return Declined();
    }
    auto nodes = scan->projection ? f.snapshot.batch_lookup_nodes_projected(*scan->label, **ids, *scan->projection)
                                  : f.snapshot.batch_lookup_nodes(*scan->label, **ids);
    if (!nodes) return err(from_storage(std::move(nodes).error()));
    if (nodes->size() != (*ids)->size()) return Declined();
    Rows rows;
    rows.reserve(nodes->size());
    const OutputBinder slots(scan->slots);
    for (const std::optional<NodeRecord>& n : *nodes) {
        // The index and the tables disagree: the general path decides.
        if (!n) return Declined();
        Row row = slots.fresh(1);
        slots.bind(row, 0, scan->variable,
                    RuntimeValue::from_node_record(n->id, n->labels, n->properties, scan->projection.has_value()));
        rows.push_back(std::move(row));
    }
    return Declined(std::move(rows));
}

ExecResult<std::optional<Rows>> project_distinct_targets(const plan::LogicalPlan& input,
                                                         const std::vector<plan::ProjectItem>& items,
                                                         bool drop_input, std::optional<uint64_t> row_limit,
                                                         const Frame& f) {
    const plan::LogicalPlan* node = &input;
    const std::vector<plan::SortKey>* sort_keys = nullptr;
    if (const plan::TopN* t = node->get_if<plan::TopN>(); t && plain_sort(*t) && !t->keys.empty()) {
        // A sort must see every row.
        if (row_limit || !t->input) return Declined();
        sort_keys = &t->keys;
        node = t->input.get();
    }
    const plan::Expand* e = node->get_if<plan::Expand>();
    // An undirected walk can come back to its start only over a route that BFS pruning loses
    // (through nodes it already reached), so it takes the general path.
    if (!e || e->optional || e->target_bound || e->shortest != plan::ShortestPathMode::Off || e->path_variable ||
        !e->length || e->direction == cypher::Direction::Undirected) {
        return Declined();
    }
    NameSet used;
    for (const plan::ProjectItem& item : items) expr::collect_variables(item.expr, used);
    if (sort_keys) {
        for (const plan::SortKey& key : *sort_keys) expr::collect_variables(key.expr, used);
    }
    if (used.empty() || used.size() != 1 || *used.begin() != e->target) return Declined();
    const auto range = KORVEL_TRY(resolve_var_length_range(e->length, f.params));
    if (range->min.value > 1 || range->max.value < 2) return Declined();

    Rows rows = KORVEL_TRY(run_input(e->input, f));
    if (!sort_keys && drop_input) {
        // The projection reads the target alone: one row per distinct target, in the order the
        // expansion first reaches it, gives the same distinct rows as a row per path.
        const uint32_t max = range->max.value == cypher::kUnboundedLength ? kUnboundedHops : range->max.value;
        const std::vector<NodeId> ids =
            KORVEL_TRY(distinct_target_ids(*e, range->min.value, max, rows, f));
        const std::vector<uint32_t> order = ascending_order(ids);
        std::vector<NodeId> sorted;
        sorted.reserve(ids.size());
        for (uint32_t i : order) sorted.push_back(ids[i]);
        const auto nodes = KORVEL_TRY(storage_read(f.snapshot.batch_lookup_nodes(std::string_view(), sorted)));
        if (nodes.size() != ids.size()) return err(runtime_error("batched node read returned a misaligned result"));
        std::vector<const std::optional<NodeRecord>*> reached(ids.size());
        for (size_t k = 0; k < order.size(); ++k) reached[order[k]] = &nodes[k];
        rows.clear();
        rows.reserve(nodes.size());
        const OutputBinder slots(e->slots);
        for (const std::optional<NodeRecord>* found : reached) {
            const std::optional<NodeRecord>& n = *found;
            if (!n) continue;
            Row row = slots.fresh(1);
            slots.bind(row, 0, e->target, RuntimeValue::from_node_record(n->id, n->labels, n->properties));
            rows.push_back(std::move(row));
        }
        rows = KORVEL_TRY(project_rows(std::move(rows), items, drop_input, f.params));
        return Declined(KORVEL_TRY(distinct_rows_checked(std::move(rows))));
    }
    const uint8_t need = plan::relationship_need(f.ctx.referenced, f.ctx.values, e->rel_variable, false);
    // Without a hint: a hint counted in expanded rows could stop before enough distinct values.
    rows = KORVEL_TRY(execute_expand(std::move(rows), *e, range, f, need, false, std::nullopt, true));
    if (sort_keys) rows = KORVEL_TRY(sort_rows(std::move(rows), *sort_keys, f.params));
    rows = KORVEL_TRY(project_rows(std::move(rows), items, drop_input, f.params));
    return Declined(KORVEL_TRY(distinct_rows_checked(std::move(rows))));
}

}  // namespace korvel::walker
