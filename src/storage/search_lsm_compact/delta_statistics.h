// The summed statistics of a DeltaRun's selected segments: what its merged output must carry.
#pragma once

#include "core/error.h"
#include "storage/compact/search_plan.h"

namespace korvel::search_lsm_compact {

// Statistics of the index's kind, every position a delta: the sums of the selected segments
// (segment `first_segment` to the end of the plan's state). Fails on a selected segment whose
// statistics are not deltas of the index's kind, or on a sum leaving its range.
StorageResult<SearchSegmentStats> add_delta_statistics(const compact::SearchCompactionPlan& plan);

}  // namespace korvel::search_lsm_compact
