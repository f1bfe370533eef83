// The prepare-time check of one prepared search output against the basis it was planned on:
// validated, rebased onto the basis with its own captured state, and the manifest it would
// make accepted by the search store's validation. Pure.
#pragma once

#include "core/error.h"
#include "storage/compact/prepared_compaction.h"

namespace korvel::search_lsm_compact {

// The first failing check's error: the validation's, the rebase's, or an Invariant for a
// projected manifest that is missing the index or that validation refuses.
StorageResult<void> accept_prepared_output(const Manifest& basis, const compact::PhysicalSearchOutput& output);

}  // namespace korvel::search_lsm_compact
