// The check that a prepared search output agrees with its own plan: its new segment matches
// its descriptor and the selection, a full base holds only live records, a DeltaRun keeps its
// sources' statistics, and an output without object carries a proof. Pure.
#pragma once

#include "core/error.h"
#include "storage/compact/prepared_compaction.h"

namespace korvel::search_lsm_compact {

// Success, or the Invariant naming the first rule the output breaks.
StorageResult<void> validate_prepared_output(const compact::PhysicalSearchOutput& output);

}  // namespace korvel::search_lsm_compact
