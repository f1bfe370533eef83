// The prepare phase of a pass: plans every group of the basis, fetches, merges and uploads
// every new object, and returns the record the install checks and applies. Holds no lock of
// the writer session and never changes the manifest; objects uploaded by a failed or
// abandoned pass stay unreferenced in the store.
#pragma once

#include <cstdint>

#include "core/cancel.h"
#include "core/error.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/compact/search_hooks.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel::compact {

// What the first phase copies under the writer mutex.
struct CompactionBasis {
    LoadedManifest state;
    NamespaceStore store;
    WriterIdentity writer;
};

struct LevelSizing {
    uint64_t base_bytes = 0;
    uint64_t ratio = 0;
};

// The text of the error a pass ends with when it is cancelled before its install.
inline constexpr const char* kCancelledMessage = "compaction pass cancelled before its install";

// `cancel`, when given, is looked at before every fetch, merge and upload step.
StorageResult<PreparedCompaction> prepare_compaction(const CompactionBasis& basis, const LevelSizing& sizing,
                                                     const SearchCompactionHooks& hooks = default_search_hooks(),
                                                     const CancelToken* cancel = nullptr);

}  // namespace korvel::compact
