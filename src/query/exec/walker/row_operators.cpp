// Filter, Project, Aggregate, TopN, Union, Unwind, EdgeTypeCount and the hand-overs.
#include <algorithm>
#include "query/exec/walker/text_of.h"
#include <limits>

#include "core/query_deadline.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/aggregate.h"
#include "query/exec/walker/expand_count.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/path_count.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/row_sets.h"
#include "query/exec/walker/scan_filter.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/sort.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// The table the rows of an operator bind under: the first row's (rows of one execution share
// it), else the execution's.
std::shared_ptr<SlotTable> table_of_rows(const Rows& rows) {
    const std::shared_ptr<SlotTable>& first = rows.front().shared_table();
    return first ? first : RowSlotsScope::current();
}

}  // namespace

const plan::NodeScan* count_fast_path(const plan::Aggregate& op) {
    if (!op.group_keys.empty() || op.aggregates.size() != 1 || !op.input) return nullptr;
    const plan::AggregateFunction& f = op.aggregates.front().function;
    const plan::NodeScan* scan = op.input->get_if<plan::NodeScan>();
    if (f.kind != plan::AggregateFunction::Kind::Count || !scan || !scan->predicates.empty()) return nullptr;
    if (!f.arg) return scan;
    const cypher::Variable* v = f.arg->get_if<cypher::Variable>();
    return v && v->name.name == scan->variable ? scan : nullptr;
}

RowsResult project_rows(Rows rows, const std::vector<plan::ProjectItem>& items, bool drop_input,
                        const Params& params, const plan::OutputSlots& item_slots) {
    Rows out;
    if (rows.empty()) return out;
    out.reserve(rows.size());
    // The items' names take their slots once, in the table the rows share: the plan's own when
    // the rows are of its table, else found (or added) there.
    const std::shared_ptr<SlotTable> table = table_of_rows(rows);
    const OutputBinder planned(item_slots);
    std::vector<uint32_t> slots;
    slots.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const uint32_t slot = planned.table() == table ? planned.slot(i) : SlotTable::kNone;
        slots.push_back(slot != SlotTable::kNone ? slot : table->intern(items[i].name));
    }
    InstalledTicker ticker;
    for (Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        Row projected = drop_input ? Row(table) : row.copy_with_room(items.size());
        if (drop_input) projected.reserve(items.size());
        // Items read the input row, so an item never sees an alias bound earlier in the list.
        for (size_t i = 0; i < items.size(); ++i)
            projected.insert_or_assign(table, slots[i], KORVEL_TRY(expr::evaluate(items[i].expr, row, params)));
        out.push_back(std::move(projected));
        // Freed between the checks rather than all at once when the input goes.
        row = Row();
    }
    return out;
}

RowsResult run_filter(const plan::Filter& op, const Frame& f, std::optional<uint64_t> row_limit) {
    if (auto indexed = KORVEL_TRY(indexed_in_scan(op, f))) return std::move(*indexed);
    if (auto survivors = KORVEL_TRY(filtered_scan_survivors(op, f, row_limit))) return std::move(*survivors);
    Rows rows = KORVEL_TRY(run_input(op.input, f));
    DeadlineTicker ticker(f);
    KORVEL_TRY(keep_rows(rows, [&](const Row& row) -> ExecResult<bool> {
        KORVEL_TRY(ticker.tick());
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.predicate, row, f.params));
        const bool* b = v.get_if<bool>();
        return b && *b;
    }));
    return rows;
}

RowsResult run_project(const plan::Project& op, const Frame& f) {
    if (op.distinct && op.input) {
        auto shortcut = KORVEL_TRY(project_distinct_targets(*op.input, op.items, op.replace, std::nullopt, f));
        if (shortcut) return std::move(*shortcut);
    }
    Rows rows = KORVEL_TRY(project_rows(KORVEL_TRY(run_input(op.input, f)), op.items, op.replace, f.params, op.slots));
    if (op.distinct) return distinct_rows_checked(std::move(rows));
    return rows;
}

RowsResult run_aggregate(const plan::Aggregate& op, const Frame& f) {
    if (const plan::NodeScan* scan = count_fast_path(op)) {
        auto counted = f.snapshot.count_nodes(scan->label);
        if (!counted) return err(from_storage(std::move(counted).error()));
        if (*counted > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return err(runtime_error("node count exceeds Cypher INTEGER range"));
        const OutputBinder slots(op.slots);
        Row row = slots.fresh(1);
        slots.bind(row, op.group_keys.size(), op.aggregates.front().name, RuntimeValue::integer(static_cast<int64_t>(*counted)));
        Rows out;
        out.push_back(std::move(row));
        return out;
    }
    if (auto folded = KORVEL_TRY(aggregate_over_scan(op, f))) return std::move(*folded);
    if (auto counted = KORVEL_TRY(walker_counted_hops(op, f))) return std::move(*counted);
    if (auto counted = KORVEL_TRY(walker_counted_paths(op, f))) return std::move(*counted);
    return aggregate_rows(KORVEL_TRY(run_input(op.input, f)), op.group_keys, op.aggregates, f.params, op.slots);
}

RowsResult run_top_n(const plan::TopN& op, const Frame& f) {
    const uint64_t skip = KORVEL_TRY(resolve_count_param(op.skip, f.params, "SKIP"));
    const uint64_t limit = KORVEL_TRY(resolve_count_param(op.limit, f.params, "LIMIT"));
    uint64_t k = 0;
    if (__builtin_add_overflow(skip, limit, &k)) k = plan::kNoLimit;
    // The ordered-scan shortcut and the row-limited input run only save work: both give the
    // rows the full input run would, as far as SKIP and LIMIT keep them.
    if (!op.input) return err(runtime_error("plan operator has no input"));
    const bool limit_given = !(op.limit.kind == plan::CountValue::Kind::Literal && op.limit.value == plan::kNoLimit);
    std::optional<Rows> input;
    if (limit_given && !op.keys.empty()) {
        input = KORVEL_TRY(ordered_scan_by_string_property(*op.input, op.keys, k, f));
        if (!input) input = KORVEL_TRY(top_k_over_scan(*op.input, op.keys, k, f));
    }
    if (!input) input = limit_given && op.keys.empty() ? KORVEL_TRY(execute_limited(*op.input, f, k))
                                                       : KORVEL_TRY(run_input(op.input, f));
    Rows rows = std::move(*input);
    if (!op.keys.empty()) {
        if (k == plan::kNoLimit || k >= rows.size()) {
            rows = KORVEL_TRY(sort_rows(std::move(rows), op.keys, f.params));
        } else {
            rows = KORVEL_TRY(sort_rows_bounded(std::move(rows), op.keys, f.params, k));
        }
    }
    if (skip >= rows.size()) return Rows{};
    const uint64_t take = std::min<uint64_t>(limit, rows.size() - skip);
    // All the rows, in order: the answer as they stand, without a pass over a million of them.
    if (skip == 0 && take == rows.size()) return rows;
    Rows out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(take, 64)));
    InstalledTicker ticker;
    for (uint64_t i = 0; i < take; ++i) {
        KORVEL_TRY(ticker.tick());
        out.push_back(std::move(rows[skip + i]));
    }
    return out;
}

RowsResult run_union(const plan::Union& op, const Frame& f) {
    Rows rows = KORVEL_TRY(run_input(op.left, f));
    Rows right = KORVEL_TRY(run_input(op.right, f));
    rows.insert(rows.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    if (!op.all) return distinct_rows_checked(std::move(rows));
    return rows;
}

RowsResult unwind_rows(const Rows& rows, const plan::Unwind& op, const Frame& f) {
    Rows out;
    if (rows.empty()) return out;
    DeadlineTicker ticker(f);
    const std::shared_ptr<SlotTable> table = table_of_rows(rows);
    const OutputBinder planned(op.slots);
    const uint32_t planned_slot = planned.table() == table ? planned.slot(0) : SlotTable::kNone;
    const uint32_t slot = planned_slot != SlotTable::kNone ? planned_slot : table->intern(op.variable);
    for (const Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        RuntimeValue v = KORVEL_TRY(expr::evaluate(op.list, row, f.params));
        if (v.is_null()) continue;
        RuntimeList* list = std::get_if<RuntimeList>(&v.variant());
        if (!list) return err(runtime_error(text_of("UNWIND requires a list; got ", v.type_name())));
        // Room made once for a long list, which would otherwise regrow the output many times
        // over, each a long move; still doubling, so many short lists cost no more than before.
        if (out.capacity() - out.size() < list->size())
            out.reserve(std::max(out.capacity() * 2, out.size() + list->size()));
        for (RuntimeValue& element : *list) {
            KORVEL_TRY(ticker.tick());
            Row next = row.copy_with_room(1);
            next.insert_or_assign(table, slot, std::move(element));
            out.push_back(std::move(next));
        }
        // What is left of a long list is freed a stretch at a time, between the checks.
        while (!list->empty()) {
            KORVEL_TRY(ticker.tick());
            list->pop_back();
        }
        // Tested as the rows grow, so a huge unwind fails before it exhausts memory.
        KORVEL_TRY(check_row_cap(out.size()));
    }
    return out;
}

RowsResult run_unwind(const plan::Unwind& op, const Frame& f) { return unwind_rows(KORVEL_TRY(run_input(op.input, f)), op, f); }

RowsResult run_edge_type_count(const plan::EdgeTypeCount& op, const Frame& f) {
    // The expansion it stands for skips an edge whose endpoint is not a live node (tombstoned,
    // or never written), so only edges between live nodes count; the edge statistics cannot
    // say which those are.
    std::vector<EdgeRecord> edges;
    for (const std::string& type : op.edge_types) {
        KORVEL_TRY(check_deadline(f));
        for (EdgeRecord& e : KORVEL_TRY(storage_read(f.snapshot.scan_edges_without_properties(type))))
            edges.push_back(std::move(e));
    }
    std::vector<NodeId> ends;
    ends.reserve(edges.size() * 2);
    for (const EdgeRecord& e : edges) ends.push_back(e.src), ends.push_back(e.dst);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    KORVEL_TRY(check_deadline(f));
    const auto found =
        KORVEL_TRY(storage_read(f.snapshot.batch_lookup_nodes_projected(std::string_view(), ends, {})));
    if (found.size() != ends.size()) return err(runtime_error("batched node read returned a misaligned result"));
    auto live = [&](const NodeId& id) {
        const size_t at = static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), id) - ends.begin());
        return found[at].has_value();
    };
    uint64_t total = 0;
    for (const EdgeRecord& e : edges) total += live(e.src) && live(e.dst) ? 1 : 0;
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return err(runtime_error("relationship count exceeds Cypher INTEGER range"));
    const OutputBinder slots(op.slots);
    Row row = slots.fresh(1);
    slots.bind(row, 0, op.alias, RuntimeValue::integer(static_cast<int64_t>(total)));
    Rows out;
    out.push_back(std::move(row));
    return out;
}

RowsResult run_expand(const plan::Expand& op, const Frame& f) {
    return expand_rows(KORVEL_TRY(run_input(op.input, f)), op, f, std::nullopt);
}

RowsResult expand_rows(Rows rows, const plan::Expand& op, const Frame& f, std::optional<uint64_t> row_limit) {
    const auto range = KORVEL_TRY(resolve_var_length_range(op.length, f.params));
    const bool path = op.path_variable.has_value();
    const uint8_t need = plan::relationship_need(f.ctx.referenced, f.ctx.values, op.rel_variable, path);
    const bool lazy = plan::expand_label_check_only(f.ctx.referenced, op.target, op.target_labels.size(), path,
                                                    op.length, op.target_bound);
    return execute_expand(std::move(rows), op, range, f, need, lazy, row_limit);
}

RowsResult run_vector_search(const plan::VectorSearch& op, const Frame& f) { return execute_vector_search(op, f); }

RowsResult run_call_procedure(const plan::CallProcedure& op, const Frame& f) {
    if (op.namespace_ && *op.namespace_ != "algo" && *op.namespace_ != "search" &&
        *op.namespace_ != "db.index.vector") {
        // A refusal of the procedure call itself, worded as the dispatcher words it: no clause prefix.
        return err(ExecError(EvalError::without_span(
            text_of("unknown procedure namespace `", *op.namespace_, "` (supported: `algo`, `search`, `db.index.vector`)"))));
    }
    if (!f.ctx.procedures) {
        return err(runtime_error(text_of("unknown procedure `", op.namespace_.value_or("algo"), ".", op.name, "` (no procedures are available)")));
    }
    std::vector<ProcedureYield> yields;
    yields.reserve(op.yields.size());
    const OutputBinder slots(op.slots);
    for (size_t i = 0; i < op.yields.size(); ++i)
        yields.push_back({op.yields[i].name, op.yields[i].alias, slots.table(), slots.slot(i)});
    std::optional<std::string_view> ns;
    if (op.namespace_) ns = *op.namespace_;
    const ProcedureCall call{ns, op.name, op.args, yields, f.snapshot, f.params, f.snapshot.read_context(),
                             query_deadline::current(), f.ctx.vector_filter_candidate_cap,
                             f.ctx.text_filter_candidate_cap};
    return f.ctx.procedures(call);
}

}  // namespace korvel::walker
