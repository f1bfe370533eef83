// Opening a namespace as its writer: load the manifest, bootstrap or claim the epoch, rebuild
// the memtable from the snapshot and the listed WAL segments, and derive the counters the
// session continues from. Trusts only what a published manifest names; writes nothing beyond
// what the bootstrap or the claim publishes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel {

// Everything recovery restores; the session continues from it.
struct RecoveredState {
    NamespaceStore store;
    LoadedManifest manifest;
    WriterIdentity identity;
    Memtable memtable;
    uint64_t highest_lsn_seen = 0;
    uint64_t replayed_count = 0;
    bool snapshot_applied = false;  // a snapshot was applied and the manifest lists segments
    uint64_t next_lsn = 1;
    uint64_t next_wal_seq = 1;
    uint64_t snapshot_every = 0;  // write a memtable snapshot every N commits; 0 = never
};

namespace recovery {

// Claims or bootstraps the namespace and rebuilds what a writer session continues from.
StorageResult<RecoveredState> open_and_recover(const NamespaceStore& store);

// Whether a decoded snapshot may stand in for the segments it covers under these listed
// segments: binding equal to a prefix of the list (the rest is replayed on top), version 2,
// covered LSN equal to the binding's largest last_lsn, no entry above it, and no entry at all
// when the binding is empty.
bool snapshot_matches(const MemtableSnapshot& snap,
                      std::span<const WalSegmentDescriptor> wal_segments);

}  // namespace recovery
}  // namespace korvel
