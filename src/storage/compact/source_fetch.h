// Fetching one input table of a compaction whole, checked against its descriptor, before any
// merge reads it. The merges read only these bytes; they do no store I/O of their own.
#pragma once

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/namespace_store.h"

namespace korvel::compact {

// One unranged read of the object at the descriptor's path. The answer must cover the whole
// object, whose size must equal size_bytes and not be 0 (corrupted errors name the path).
StorageResult<SharedBytes> fetch_source_sst(const NamespaceStore& store, const SstDescriptor& descriptor);

}  // namespace korvel::compact
