// Grouping and the aggregate functions (count, sum, avg, min, max, collect, stdev, stdevp,
// percentileDisc, percentileCont) over fully materialised rows.
#pragma once

#include <span>
#include <vector>

#include "query/exec/walker/frame.h"
#include "query/exec/walker/slot_binding.h"

namespace korvel::walker {

// One row per group, in ascending byte order of the group keys (the grouping values' canonical
// keys, each followed by '|'), holding only the grouping and aggregate aliases. Without grouping
// items and without rows: one row of the aggregates over nothing. `slots` are the Aggregate's.
RowsResult aggregate_rows(Rows rows, const std::vector<plan::GroupKey>& groups,
                          const std::vector<plan::AggregateItem>& aggregates, const Params& params,
                          const plan::OutputSlots& slots = {});

// One aggregate over the rows of one group.
ExecResult<RuntimeValue> aggregate_statistics(const plan::AggregateFunction& function,
                                              std::span<const Row> rows, const Params& params);

// The sum of Integers and Floats: an Integer until the first Float, with overflow refused.
ExecResult<RuntimeValue> aggregate_sum_avg(std::span<const RuntimeValue> values);

}  // namespace korvel::walker
