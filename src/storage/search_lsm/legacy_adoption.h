// Adoption of an index's older whole-index object (a text v3 or vector v5 object) as the base
// segment of a new active generation, so later flushes add deltas on top of it. Reads the
// manifest only; the caller has checked the object's magic, writes the new barrier and installs
// the state.
#pragma once

#include <string_view>

#include "core/result.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/search_lsm_errors.h"

namespace korvel::search_lsm {

// The new state: the legacy descriptor `base_id` as base owning one event per Nodes table,
// coverage in ascending table-id order. Fails with the first broken precondition.
Result<SearchLsmState, SearchLsmInvariantError> register_legacy_base(const Manifest& manifest, SearchIndexKind kind,
                                                                    std::string_view index_name,
                                                                    const uuid::Bytes& base_id,
                                                                    const uuid::Bytes& generation_id,
                                                                    const uuid::Bytes& barrier_id);

}  // namespace korvel::search_lsm
