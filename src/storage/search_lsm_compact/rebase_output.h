// Replaying a prepared search output onto the index's state in a given manifest: the basis at
// prepare time, the current manifest (under the writer lock) at install. The index may only
// have grown since the plan (appended segments, proven-empty ranges and coverage, a larger
// event frontier); anything else abandons. Pure: returns a state, writes nothing.
#pragma once

#include "core/error.h"
#include "storage/compact/prepared_compaction.h"

namespace korvel::search_lsm_compact {

// The rebased state of the output's index: the selected segments replaced by the output's
// segment (or by nothing), later segments kept behind it, ownership and coverage adjusted.
// `working` is the state the caller means to install, which may differ from the manifest's
// state of the index in its coverage only (a Nodes rewrite of the same compaction). A moved
// manifest is a Precondition ("abandoning ..."); a plan or output contradicting itself an
// Invariant.
StorageResult<SearchLsmState> rebase_prepared_output(const Manifest& manifest,
                                                     const compact::PhysicalSearchOutput& output,
                                                     const SearchLsmState& working);

}  // namespace korvel::search_lsm_compact
