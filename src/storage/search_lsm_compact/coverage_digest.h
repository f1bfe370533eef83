// The digest of the coverage entries a Nodes rewrite consumes. It is stored in manifests (as a
// LogicalRewrite's input digest and a plan's captured digest), so its byte stream never
// changes: the domain label, the entry count, then each entry in id order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "storage/manifest/search_lsm_state.h"

namespace korvel::search_lsm_compact {

// Independent of the list's order (entries are taken in ascending id order, equal ids in list
// order); never 0. Fails on an empty or inverted range or a disposition without its non-zero
// fields.
StorageResult<uint64_t> nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>& coverage);

}  // namespace korvel::search_lsm_compact
