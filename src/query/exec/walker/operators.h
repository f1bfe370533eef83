// The walker's operators, one function per plan variant (or pair of variants), called by the
// dispatch of execute.cpp. Each runs its inputs with run_input / execute_boxed.
#pragma once

#include "query/exec/walker/execute.h"

namespace korvel::walker {

// Runs an input plan in the same frame; a missing input is an invariant failure of the plan.
RowsResult run_input(const plan::PlanBox& input, const Frame& f);

// The deadline (and cancellation) of the query: Timeout once passed.
ExecResult<void> check_deadline(const Frame& f);

// Checks the deadline once every 1024 calls of tick(): long loops call it per row.
class DeadlineTicker {
public:
    explicit DeadlineTicker(const Frame& f) : f_(f) {}
    ExecResult<void> tick() {
        if ((++count_ & 1023u) != 0) return {};
        return check_deadline(f_);
    }

private:
    const Frame& f_;
    uint64_t count_ = 0;
};

// Keeps, in order, the rows for which `keep(row)` gives true; the first error ends it.
template <class Keep>
ExecResult<void> keep_rows(Rows& rows, Keep&& keep) {
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!KORVEL_TRY(keep(rows[i]))) {
            // Freed between the keeper's checks: a filter that drops most of a million rows
            // would otherwise free them all at once in the resize, with no check.
            rows[i] = Row();
            continue;
        }
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
    return {};
}

// Row operators.
// With a row limit, the caller keeps only the first `row_limit` rows (it may be given more).
RowsResult run_filter(const plan::Filter& op, const Frame& f, std::optional<uint64_t> row_limit = std::nullopt);
RowsResult run_project(const plan::Project& op, const Frame& f);
RowsResult run_aggregate(const plan::Aggregate& op, const Frame& f);
// The scan whose live-node count answers the operator (a lone count(*) or count(n) directly over
// a NodeScan without pushed predicates), or null when the input must be run.
const plan::NodeScan* count_fast_path(const plan::Aggregate& op);
RowsResult run_top_n(const plan::TopN& op, const Frame& f);
RowsResult run_union(const plan::Union& op, const Frame& f);
RowsResult run_unwind(const plan::Unwind& op, const Frame& f);
RowsResult run_edge_type_count(const plan::EdgeTypeCount& op, const Frame& f);
RowsResult run_expand(const plan::Expand& op, const Frame& f);
// The operator over input rows already run, with a row-limit hint: no input row is started once
// the output holds that many.
RowsResult expand_rows(Rows input, const plan::Expand& op, const Frame& f, std::optional<uint64_t> row_limit);
RowsResult run_vector_search(const plan::VectorSearch& op, const Frame& f);
RowsResult run_call_procedure(const plan::CallProcedure& op, const Frame& f);

// Joins and subqueries.
RowsResult run_cross_product(const plan::CrossProduct& op, const Frame& f);
RowsResult run_hash_join(const plan::HashJoin& op, const Frame& f);
RowsResult run_hash_semi_join(const plan::HashSemiJoin& op, const Frame& f);
RowsResult run_argument(const plan::Argument& op, const Frame& f);
RowsResult run_semi_apply(const plan::SemiApply& op, const Frame& f);
RowsResult run_apply(const plan::Apply& op, const Frame& f);
RowsResult run_pattern_list(const plan::PatternList& op, const Frame& f);

// Node scans and lookups. `direct` is set when the rows must skip the row-cap completion step.
RowsResult run_node_scan(const plan::NodeScan& op, const Frame& f);
RowsResult run_node_by_id(const plan::NodeById& op, const Frame& f);
RowsResult run_node_by_property_value(const plan::NodeByPropertyValue& op, const Frame& f, bool& direct);

// The bodies of the operators above whose input is handed over as rows (the factorised executor
// runs their inputs itself).
RowsResult unwind_rows(const Rows& rows, const plan::Unwind& op, const Frame& f);
RowsResult semi_apply_rows(Rows rows, const plan::SemiApply& op, const Frame& f);
RowsResult apply_rows(const Rows& rows, const plan::Apply& op, const Frame& f);
RowsResult pattern_list_rows(Rows rows, const plan::PatternList& op, const Frame& f);

// The outer row, or the refusal of an Argument run outside a subquery.
ExecResult<const Row*> argument_row(const Row* outer);

}  // namespace korvel::walker
