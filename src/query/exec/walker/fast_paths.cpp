#include "query/exec/walker/fast_paths.h"

#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/row_sets.h"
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

}  // namespace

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
    for (const std::optional<NodeRecord>& n : *nodes) {
        // The index and the tables disagree: the general path decides.
        if (!n) return Declined();
        Row row;
        row.emplace(scan->variable, RuntimeValue::from_node_record(n->id, n->labels, n->properties));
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
    const uint8_t need = plan::relationship_need(f.ctx.referenced, f.ctx.values, e->rel_variable, false);
    // Without a hint: a hint counted in expanded rows could stop before enough distinct values.
    rows = KORVEL_TRY(execute_expand(std::move(rows), *e, range, f, need, false, std::nullopt, true));
    if (sort_keys) rows = KORVEL_TRY(sort_rows(std::move(rows), *sort_keys, f.params));
    rows = KORVEL_TRY(project_rows(std::move(rows), items, drop_input, f.params));
    return Declined(distinct_rows(std::move(rows)));
}

}  // namespace korvel::walker
