// Fetching one input table of a compaction whole, checked against its descriptor, before any
// merge reads it. The merges read only these bytes; they do no store I/O of their own.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/namespace_store.h"

namespace korvel::compact {

// How much of an object one store read brings into memory on its way to the spool file.
inline constexpr uint64_t kFetchChunkBytes = 8u << 20;

// The whole object at the descriptor's path, as a read-only map of a local file: the store's own
// file where the store keeps one, else a spool file (KORVEL_SPOOL_DIR, else the temporary
// directory) written one chunk of at most `chunk_bytes` at a time, so an input costs address
// space and page cache, never heap. The object's size must equal size_bytes and not be 0
// (corrupted errors name the path), checked before anything is written. The spool file has no
// name and vanishes with the last view of the buffer.
StorageResult<SharedBytes> fetch_source_sst(const NamespaceStore& store, const SstDescriptor& descriptor,
                                            uint64_t chunk_bytes = kFetchChunkBytes);

}  // namespace korvel::compact
