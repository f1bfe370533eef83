// The row-limited walker: the input of a LIMIT without ORDER BY, run so that scans, filtered
// scans, lookups and expansions stop once the caller has enough rows. Every other operator runs
// unlimited.
#include <algorithm>

#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/scan_filter.h"
#include "query/exec/walker/slot_binding.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

RowsResult limited_scan(const plan::NodeScan& op, const Frame& f, uint64_t limit) {
    const auto nodes =
        KORVEL_TRY(storage_read(f.snapshot.scan_label_projected_limited(op.label, op.projection, op.predicates, limit)));
    Rows out;
    out.reserve(nodes.size());
    const OutputBinder slots(op.slots);
    for (const NodeRecord& r : nodes) {
        Row row = slots.fresh(1);
        slots.bind(row, 0, op.variable, RuntimeValue::from_node_record(r.id, r.labels, r.properties, op.projection.has_value()));
        out.push_back(std::move(row));
    }
    return out;
}

// The index form of the kinds an equality index holds; numbers are matched by value over every
// numeric kind, so they never take the probe.
std::optional<Value> probe_value(const RuntimeValue& v) {
    if (const bool* b = v.get_if<bool>()) return Value::boolean(*b);
    if (const std::string* s = v.get_if<std::string>()) return Value::str(*s);
    if (const DateDays* d = v.get_if<DateDays>()) return Value::date(d->days);
    if (const DateTimeMicros* t = v.get_if<DateTimeMicros>()) return Value::date_time(t->micros);
    if (const ByteString* b = v.get_if<ByteString>()) return Value::bytes(b->bytes);
    return std::nullopt;
}

// The first `budget` nodes holding the value, smallest ids first, or none when the index
// cannot answer.
ExecResult<std::optional<std::vector<NodeRecord>>> probed_nodes(const plan::NodeByPropertyValue& op,
                                                                 const Value& value, uint64_t budget,
                                                                 const Frame& f) {
    uint64_t probe = budget;
    std::vector<NodeId> ids;
    for (;;) {
        IndexedIds answer = KORVEL_TRY(storage_read(f.snapshot.indexed_node_ids_by_property_value(
            op.label, op.property, value, probe, std::nullopt, std::nullopt)));
        if (answer.kind == IndexedIds::Kind::None) return std::optional<std::vector<NodeRecord>>();
        if (answer.kind == IndexedIds::Kind::Ids) {
            ids = std::move(answer.ids);
            break;
        }
        // Cut off without proof: widen, unless the probe cannot grow.
        if (probe == 0 || probe == UINT64_MAX) return std::optional<std::vector<NodeRecord>>();
        probe = probe > UINT64_MAX / 4 ? UINT64_MAX : probe * 4;
    }
    std::vector<NodeRecord> nodes;
    if (!op.label.empty()) {
        for (auto& n : KORVEL_TRY(storage_read(f.snapshot.batch_lookup_nodes(op.label, ids)))) {
            if (n) nodes.push_back(std::move(*n));
        }
    } else {
        for (const NodeId& id : ids) {
            auto n = KORVEL_TRY(storage_read(f.snapshot.lookup_node_by_id(id)));
            if (n) nodes.push_back(std::move(*n));
        }
    }
    return std::optional<std::vector<NodeRecord>>(std::move(nodes));
}

RowsResult limited_property_lookup(const plan::NodeByPropertyValue& op, const Frame& f, uint64_t limit) {
    const OutputBinder slots(op.slots);
    Rows input = KORVEL_TRY(run_input(op.input, f));
    Rows out;
    DeadlineTicker ticker(f);
    for (const Row& row : input) {
        if (out.size() >= limit) break;
        KORVEL_TRY(ticker.tick());
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.value, row, f.params));
        if (v.is_null()) continue;
        const uint64_t budget = limit - out.size();
        std::optional<std::vector<NodeRecord>> nodes;
        if (std::optional<Value> key = probe_value(v)) nodes = KORVEL_TRY(probed_nodes(op, *key, budget, f));
        if (!nodes) {
            nodes = KORVEL_TRY(storage_read(f.snapshot.lookup_nodes_by_property(op.label, op.property, v)));
            if (nodes->size() > budget) nodes->resize(static_cast<size_t>(budget));
        }
        for (const NodeRecord& r : *nodes) {
            Row next = row.copy_with_room(1);
            slots.bind(next, 0, op.variable, RuntimeValue::from_node_record(r.id, r.labels, r.properties));
            out.push_back(std::move(next));
        }
    }
    return out;
}

RowsResult limited_project(const plan::Project& op, const Frame& f, uint64_t limit) {
    if (op.distinct) {
        if (!op.input) return err(runtime_error("plan operator has no input"));
        auto shortcut = KORVEL_TRY(project_distinct_targets(*op.input, op.items, op.replace, limit, f));
        if (shortcut) return std::move(*shortcut);
        return run_project(op, f);
    }
    if (!op.input) return err(runtime_error("plan operator has no input"));
    return project_rows(KORVEL_TRY(execute_limited(*op.input, f, limit)), op.items, op.replace, f.params, op.slots);
}

// Whether the limited run of `p` gives a prefix of its full rows, in their order: at least as
// many rows as the hint unless it gave them all.
bool limited_rows_are_prefix(const plan::LogicalPlan& p) {
    if (p.get_if<plan::NodeScan>() || p.get_if<plan::Expand>()) return true;
    const auto* project = p.get_if<plan::Project>();
    return project && !project->distinct && project->input && limited_rows_are_prefix(*project->input);
}

// The input of an expansion runs limited too when that gives a prefix of its rows: the rows it
// asks for grow 4-fold until the expansion has `limit` rows or the input is exhausted, so the
// answer is a prefix of what the full input would give.
RowsResult limited_expand(const plan::Expand& op, const Frame& f, uint64_t limit) {
    if (!op.input || !limited_rows_are_prefix(*op.input)) return expand_rows(KORVEL_TRY(run_input(op.input, f)), op, f, limit);
    uint64_t want = limit;
    for (;;) {
        Rows input = KORVEL_TRY(execute_limited(*op.input, f, want));
        const bool whole = input.size() < want;
        Rows out = KORVEL_TRY(expand_rows(std::move(input), op, f, limit));
        if (out.size() >= limit || whole || want == UINT64_MAX) return out;
        want = want > UINT64_MAX / 4 ? UINT64_MAX : want * 4;
    }
}

}  // namespace

RowsResult execute_limited(const plan::LogicalPlan& plan, const Frame& f, uint64_t row_limit) {
    auto limited = [&](RowsResult rows) -> RowsResult {
        if (rows) KORVEL_TRY(check_row_cap(rows->size()));
        return rows;
    };
    if (const auto* scan = plan.get_if<plan::NodeScan>()) {
        KORVEL_TRY(check_deadline(f));
        return limited(limited_scan(*scan, f, row_limit));
    }
    if (const auto* lookup = plan.get_if<plan::NodeByPropertyValue>();
        lookup && lookup->non_unique && !lookup->any_of_list) {
        KORVEL_TRY(check_deadline(f));
        return limited(limited_property_lookup(*lookup, f, row_limit));
    }
    if (const auto* expand = plan.get_if<plan::Expand>()) {
        KORVEL_TRY(check_deadline(f));
        return limited(limited_expand(*expand, f, row_limit));
    }
    if (const auto* project = plan.get_if<plan::Project>()) {
        KORVEL_TRY(check_deadline(f));
        return limited(limited_project(*project, f, row_limit));
    }
    if (const auto* filter = plan.get_if<plan::Filter>(); filter && filters_over_scan(*filter)) {
        KORVEL_TRY(check_deadline(f));
        return limited(run_filter(*filter, f, row_limit));
    }
    return execute_boxed(plan, f, f.outer);
}

}  // namespace korvel::walker
