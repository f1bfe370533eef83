// The older whole-index objects a compaction rebuilds while it merges every node of a
// single-scope namespace: a version 5 vector object per vector index and a version 3 text object
// per text index, fed the merge's winning rows and finished after it. A finished build replaces
// the index's older objects and records a build state at the merge's output LSN. A build or
// finish that fails fails the pass (the older objects stay listed): recording a build that did
// not happen would stop the next pass from asking for one.
#pragma once

#include <string>

#include "core/env.h"
#include "storage/compact/merge_row_sink.h"
#include "storage/manifest/manifest.h"

namespace korvel::search_lsm_compact {

// The message of a vector build that reports no object although it was given rows.
inline constexpr const char* kLostVectorInput = "V5 Search-LSM builder lost non-empty winner input";

// One sink per vector index, then one per text index, in catalog order, sharing the index-build
// memory (KORVEL_INDEX_BUILD_MEMORY_BYTES) evenly. `scope` is the merge's Nodes scope: rows
// without label ids belong to the index whose label it names.
StorageResult<compact::MergeRowSinks> legacy_build_sinks(const Manifest& basis, const std::string& scope,
                                                         const env::Lookup& env = env::process());

// The filter properties of a vector index's label: declared, indexed or unique, Bool, Utf8 or
// LargeUtf8; sorted by bytes, each once. Empty for a label the schema lacks.
std::vector<std::string> vector_filter_properties(const Schema& schema, const std::string& label);

}  // namespace korvel::search_lsm_compact
