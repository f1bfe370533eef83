// The check that ties a decoded segment footer to the manifest: the text and vector delta
// formats both run it on their binding before trusting anything else the footer says.
#pragma once

#include "core/error.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::search_delta {

// Accepts `binding` only for a text_v4 or vector_v6 segment whose binding names `state`'s
// generation, index, signature and kind and carries `segment` field for field, with a valid
// version table reference whose counts and LSN bounds are the segment's. Invariant errors.
StorageResult<void> check_wire_binding(const SearchSegmentWireBinding& binding, const SearchLsmState& state,
                                       const SearchSegmentRef& segment);

// The binding a segment writer stores for `segment` of `state`, checked as a reader will.
StorageResult<SearchSegmentWireBinding> build_wire_binding(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                           const SearchVersionTableRef& table);

}  // namespace korvel::search_delta
