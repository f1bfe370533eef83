// Planning search-index compaction: per index, a full base rewrite (BasePrefix), a merge of the
// newest deltas (DeltaRun), or nothing. Pure functions of the manifest and the policy; they
// write nothing and take no lock.
#pragma once

#include <vector>

#include "core/error.h"
#include "storage/compact/search_plan.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/compaction_policy.h"

namespace korvel::search_lsm_compact {

using compact::SearchCompactionKind;
using compact::SearchCompactionPlan;

// One plan per index with due work, vector indexes first, then by name bytes. Any error ends
// the whole call (no partial list): a policy out of bounds or an invalid manifest is a
// Precondition, a state contradicting its own descriptors an Invariant.
StorageResult<std::vector<SearchCompactionPlan>> plan_physical(const Manifest& manifest,
                                                               const search_lsm::SearchLsmCompactionPolicy& policy);

// Whether `state` needs a full base rewrite for a reason other than its segment count: a
// shadow-only segment, the force flag, delta bytes, or deltas stale against the live count.
// `descriptors` are the state's, one per segment in segment order.
StorageResult<bool> base_rewrite_trigger(const SearchLsmState& state, const std::vector<SstDescriptor>& descriptors,
                                         const search_lsm::SearchLsmCompactionPolicy& policy);

// Copies of the descriptors, in order.
std::vector<SstDescriptor> clone_descriptors(const std::vector<SstDescriptor>& descriptors);

}  // namespace korvel::search_lsm_compact
