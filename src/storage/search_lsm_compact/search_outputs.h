// What a compaction means for every declared search index that will have no search-store
// generation after it: re-adopt the one barrier object in the store that still verifies, or
// adopt the index's current older whole-index object as the base of a new generation (writing
// its barrier), or retire the index's build state so that the index is built again. Works on a
// private projection of the basis; only the upload of a new barrier touches the store.
#pragma once

#include "storage/compact/prepared_compaction.h"
#include "storage/namespace_store.h"

namespace korvel::search_lsm_compact {

// Projects the basis through `prepared` (removed and added descriptors, build states, the
// generations its rebuilt indexes replace) and appends the logical rewrites, the ids of barriers
// dropped and the retired build states to it. Barrier candidates and adoption absorb their own
// faults (the index stays as it was or is built again later); only a barrier that cannot be
// encoded or uploaded fails the pass.
StorageResult<void> rewrite_search_outputs(const NamespaceStore& ns, const Manifest& basis,
                                           compact::PreparedCompaction& prepared);

}  // namespace korvel::search_lsm_compact
