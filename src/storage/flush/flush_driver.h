// The flush: one frozen memtable becomes level-0 objects and one new manifest version that lists
// them and no WAL segment. Order: epoch check, memtable walk, gate, build, uploads (at most 4 at
// a time), commit. A failed flush leaves the committed manifest as it was; the objects it
// uploaded are orphans no manifest lists. Must be called with the writer's lock held.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "storage/memtable/memtable.h"
#include "storage/flush/search_flush_hooks.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel::flush {

struct FlushOutcome {
    LoadedManifest committed;  // the new version, or the input unchanged for an empty memtable
    uint64_t ssts_added = 0;
    uint64_t inline_objects_uploaded = 0;
};

inline constexpr size_t kUploadsInFlight = 4;

// The schema and label dictionary are those of `committed`, which holds every schema edit the
// writer has committed. `search` prepares the search-index deltas of the flush's Nodes table,
// which are uploaded with it and committed in its manifest version.
StorageResult<FlushOutcome> flush_memtable(const NamespaceStore& store, const WriterIdentity& writer,
                                           const LoadedManifest& committed, const Memtable& frozen,
                                           const SearchFlushHooks& search = no_search_flush());

}  // namespace korvel::flush
