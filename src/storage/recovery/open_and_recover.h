// Opening a namespace as its writer: load the manifest, bootstrap or claim the epoch, rebuild
// the memtable from the snapshot and the listed WAL segments, and derive the counters the
// session continues from. Trusts only what a published manifest names; writes nothing beyond
// what the bootstrap or the claim publishes.
#pragma once

#include <memory>

#include "core/error.h"
#include "storage/ingest/writer_session.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/protocol/namespace_store.h"

namespace korvel::recovery {

StorageResult<std::unique_ptr<WriterSession>> open_and_recover(const NamespaceStore& store);

// Whether a decoded snapshot may stand in for the segments it covers under these listed
// segments: binding equal to the list, version 2, covered LSN equal to the largest last_lsn,
// no entry above it, and no entry at all when nothing is listed.
bool snapshot_matches(const MemtableSnapshot& snap,
                      const std::vector<WalSegmentDescriptor>& wal_segments);

}  // namespace korvel::recovery
