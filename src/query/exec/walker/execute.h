// The row-at-a-time read executor: runs a read plan on a snapshot and returns its rows. Every
// operator runs its inputs to completion first (no streaming between operators); the first
// error ends the query and partial rows are dropped.
#pragma once

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// Runs `plan` and its subtree. `outer` is the current row of a containing subquery operator
// (null at the top). Checks the installed deadline first and the installed row cap on the
// operator's rows; an allocation failure ends the query with "query ran out of memory".
// Recursion is one level per plan level; a plan deeper than a few dozen levels runs on a helper
// thread whose stack holds plan::kMaxPlanDepth levels, with the caller's limits installed there.
RowsResult execute(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                   const Row* outer, const ExecContext& ctx);

// Runs a child plan (an input or one subquery run) in the frame of its parent, `outer` being the
// row a subquery is run for.
RowsResult execute_boxed(const plan::LogicalPlan& plan, const Frame& frame, const Row* outer);

// Each input row with the projection items evaluated against it; with `drop_input` the output
// rows hold only the items. `slots` are the Project's, when the items are its.
RowsResult project_rows(Rows rows, const std::vector<plan::ProjectItem>& items, bool drop_input,
                        const Params& params, const plan::OutputSlots& slots = {});

}  // namespace korvel::walker
