// SearchCompactionPlan: what one compaction does to one search index's segment stack, with the
// copies of the planned state and descriptors that the checks at prepare and install time
// compare against, however the manifest moves on meanwhile. A plain value; nothing of it is
// stored.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/manifest/manifest.h"

namespace korvel::compact {

// The kind byte: a full base rewrite, or a merge of the newest deltas.
enum class SearchCompactionKind : uint8_t { BasePrefix = 0, DeltaRun = 1 };

struct SearchCompactionPlan {
    SearchLsmState state;                             // the index's state as planned
    std::vector<SstDescriptor> selected_descriptors;  // one per selected segment, in segment order
    std::vector<SearchEventRange> owned_ranges;       // sorted, disjoint, not touching
    uint64_t first_segment = 0;                       // the selection runs from here to the end
    uint64_t coverage_digest = 0;                     // of `state.coverage`; never 0
    uint64_t hard_cap = 0;                            // no rebased stack may be longer
    SearchCompactionKind kind = SearchCompactionKind::DeltaRun;

    friend bool operator==(const SearchCompactionPlan&, const SearchCompactionPlan&) = default;
};

}  // namespace korvel::compact
