// The events a selection of segments owns, merged into sorted ranges. Touching and overlapping
// ranges join, so two selections own the same events exactly when their lists are equal.
#pragma once

#include <span>
#include <vector>

#include "core/error.h"
#include "storage/manifest/search_lsm_state.h"

namespace korvel::search_lsm_compact {

// The ranges sorted by (start, end) and merged. Fails when there is none or one is empty or
// inverted.
StorageResult<std::vector<SearchEventRange>> rebased_event_ownership(std::vector<SearchEventRange> ranges);

// Every segment's ranges, then `proven_empty`, merged.
StorageResult<std::vector<SearchEventRange>> prefix_event_ownership(std::span<const SearchSegmentRef> segments,
                                                                    std::span<const SearchEventRange> proven_empty);
// The given segments' ranges, merged.
StorageResult<std::vector<SearchEventRange>> suffix_event_ownership(std::span<const SearchSegmentRef> segments);

}  // namespace korvel::search_lsm_compact
