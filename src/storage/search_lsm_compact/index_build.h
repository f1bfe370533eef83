// Whether some declared search index lacks usable search state, so the leveled planner should
// rewrite its Nodes tables (which builds the index alongside) even with no level over target.
#pragma once

#include "storage/manifest/manifest.h"

namespace korvel::search_lsm_compact {

// True when an index has several states, an inactive one, or a state in a manifest the search
// store refuses; or has no state and neither a current legacy object nor a build record of its
// signature reaching the newest Nodes LSN. Never fails: an invalid manifest is an answer.
bool needs_index_build(const Manifest& manifest);

}  // namespace korvel::search_lsm_compact
