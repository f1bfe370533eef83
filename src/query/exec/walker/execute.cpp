/*
 * Runs a read plan by recursion: each operator pulls its inputs through run_input, which re-enters
 * the same per-operator step one plan level down. That step checks the deadline, dispatches on the
 * operator's type, then applies the row cap and the memory accounting to the finished rows. The
 * entry point does the setup once per run: it installs the snapshot's limits on the thread, opens
 * the slot table scope, turns allocation failures into query errors and picks a stack deep enough
 * for the plan. Child plans skip that setup and rely on it still being in force.
 */
#include "query/exec/walker/execute.h"

#include <new>
#include <optional>
#include <stdexcept>

#include "core/query_deadline.h"
#include "core/query_memory.h"
#include "core/query_row_cap.h"

#include "storage/read/snapshot.h"
#include "query/exec/walker/deep_stack.h"
#include "query/exec/walker/held_bytes.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/row_sets.h"

namespace korvel::walker {

namespace {

RowsResult refuse_write() {
    return err(runtime_error("write operators require execute_write(plan, &mut WriterSession, params)"));
}

// The input still runs to completion, so its errors and limits end the query even though its rows
// are dropped.
RowsResult run_discard(const plan::DiscardResult& op, const Frame& f) {
    KORVEL_TRY(run_input(op.input, f));
    return Rows{};
}

RowsResult run_distinct(const plan::Distinct& op, const Frame& f) {
    return distinct_rows_checked(KORVEL_TRY(run_input(op.input, f)));
}

// One operator, without the deadline check and the completion step. Kept apart from execute so
// that each plan level costs the stack of this frame and one operator's.
RowsResult dispatch(const plan::LogicalPlan& plan, const Frame& f, bool& direct) {
    using namespace plan;
    // The last branch takes whatever alternative is not named before it, so a new operator needs
    // its own branch above that one.
    return std::visit(
        [&](const auto& op) -> RowsResult {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, NodeScan>) return run_node_scan(op, f);
            else if constexpr (std::is_same_v<T, NodeById>) return run_node_by_id(op, f);
            else if constexpr (std::is_same_v<T, NodeByPropertyValue>) return run_node_by_property_value(op, f, direct);
            else if constexpr (std::is_same_v<T, Expand>) return run_expand(op, f);
            else if constexpr (std::is_same_v<T, Filter>) return run_filter(op, f);
            else if constexpr (std::is_same_v<T, Project>) return run_project(op, f);
            else if constexpr (std::is_same_v<T, DiscardResult>) return run_discard(op, f);
            else if constexpr (std::is_same_v<T, Aggregate>) return run_aggregate(op, f);
            else if constexpr (std::is_same_v<T, TopN>) return run_top_n(op, f);
            else if constexpr (std::is_same_v<T, Distinct>) return run_distinct(op, f);
            else if constexpr (std::is_same_v<T, Union>) return run_union(op, f);
            else if constexpr (std::is_same_v<T, Unwind>) return run_unwind(op, f);
            else if constexpr (std::is_same_v<T, Empty>) return Rows{Row(RowSlotsScope::current())};
            else if constexpr (std::is_same_v<T, CrossProduct>) return run_cross_product(op, f);
            else if constexpr (std::is_same_v<T, HashJoin>) return run_hash_join(op, f);
            else if constexpr (std::is_same_v<T, HashSemiJoin>) return run_hash_semi_join(op, f);
            else if constexpr (std::is_same_v<T, Argument>) return run_argument(op, f);
            else if constexpr (std::is_same_v<T, SemiApply>) return run_semi_apply(op, f);
            else if constexpr (std::is_same_v<T, Apply>) return run_apply(op, f);
            else if constexpr (std::is_same_v<T, PatternList>) return run_pattern_list(op, f);
            else if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Merge> || std::is_same_v<T, Set> ||
                               std::is_same_v<T, Remove> || std::is_same_v<T, Delete> ||
                               std::is_same_v<T, Foreach>) {
                // Refused before the operator's own inputs are run.
                return refuse_write();
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
                return err(runtime_error("MultiwayJoin requires the factorised executor; set KORVEL_FACTORIZE=1 (RFC-024)"));
            } else if constexpr (std::is_same_v<T, EdgeTypeCount>) return run_edge_type_count(op, f);
            else if constexpr (std::is_same_v<T, VectorSearch>) return run_vector_search(op, f);
            else return run_call_procedure(op, f);
        },
        plan.node);
}

RowsResult execute_frame(const plan::LogicalPlan& plan, const Frame& f) {
    KORVEL_TRY(check_deadline(f));
    // What the operator's inputs and working state held is gone once it returns; its output
    // stays held until the operator above is done with it.
    const query_memory::Mark mark;
    // Set only by the property-value lookup; when it comes back true, the row cap check below is
    // skipped for that operator.
    bool direct = false;
    Rows rows = KORVEL_TRY(dispatch(plan, f, direct));
    // The cap holds for inner operators as well as the final result: with a cap of 100, an input
    // returning 150 rows ends the query even if the operator above would keep 10.
    if (!direct) KORVEL_TRY(check_row_cap(rows.size()));
    // Without a memory budget installed, the rows are not measured at all.
    if (query_memory::current()) KORVEL_TRY(mark.reset_and_hold(plan.operator_name(), held_rows_bytes(rows)));
    return rows;
}

}  // namespace

// Also called inside long loops, such as between the levels of an expansion, so one operator
// cannot outrun the deadline.
ExecResult<void> check_deadline(const Frame& f) {
    auto checked = f.snapshot.read_context().check();
    if (!checked) return err(from_storage(std::move(checked).error()));
    return {};
}

// An input sees the same outer row as its parent; a missing input becomes a query error instead of
// a null dereference.
RowsResult run_input(const plan::PlanBox& input, const Frame& f) {
    if (!input) return err(runtime_error("plan operator has no input"));
    return execute_boxed(*input, f, f.outer);
}

// Only the outer row changes; snapshot, parameters and context are the parent's own references.
RowsResult execute_boxed(const plan::LogicalPlan& plan, const Frame& frame, const Row* outer) {
    return execute_frame(plan, Frame{frame.snapshot, frame.params, outer, frame.ctx});
}

namespace {

// Nothing may abort the host process: an allocation the query cannot make ends the query.
RowsResult execute_guarded(const plan::LogicalPlan& plan, const Frame& f) {
    try {
        // Opened here so that it is in place on whichever thread runs the plan, and before Empty
        // asks for the current table.
        const RowSlotsScope slots(f.ctx.slots);
        return execute_frame(plan, f);
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    } catch (const std::length_error&) {
        // A container asked to grow past its maximum size throws this instead of bad_alloc.
        return err(out_of_memory());
    }
}

}  // namespace

RowsResult execute(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                   const Row* outer, const ExecContext& ctx) {
    const Frame f{snapshot, params, outer, ctx};
    // The index scans and decoders below the snapshot see no read context: they check the
    // limits installed on their thread, so the query's deadline and flag go there for its run.
    const query_deadline::Scope installed = snapshot.read_context().install();
    if (!plan::depth_exceeds(plan, kInlineDepth)) return execute_guarded(plan, f);
    std::optional<RowsResult> result;
    // The guard runs inside the callback because an exception leaving a thread's function would
    // terminate the process. False is answered before the result is read, since it may then be
    // empty.
    if (!run_on_deep_stack([&] { result.emplace(execute_guarded(plan, f)); })) return err(out_of_memory());
    return std::move(*result);
}

}  // namespace korvel::walker
