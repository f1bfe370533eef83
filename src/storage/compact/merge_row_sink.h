// An index build fed by an authoritative node merge. The merge offers every winning live row,
// strictly ascending by node id, to each sink in order; after a merge that succeeded, the prepare
// phase finishes the sinks in the same order. A dropped sink releases everything it spooled.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/write_records.h"
#include "storage/manifest/manifest.h"
#include "storage/namespace_store.h"

namespace korvel::compact {

struct PreparedCompaction;

// Where a finished build puts its object and which rows it stands for.
struct IndexBuildTarget {
    NamespaceStore store;
    const Manifest* basis = nullptr;  // the pass's basis: the objects a rebuild replaces
    uint32_t level = 0;               // the merge's output level
    uint64_t output_lsn = 0;          // the largest maximum LSN of the merge's inputs
};

class MergeRowSink {
public:
    virtual ~MergeRowSink() = default;
    // One live row of the merge's output; an error ends the merge.
    virtual StorageResult<void> push(const NodeId& id, const NodeWriteRecord& record) = 0;
    // Builds, uploads and records the object in `prepared`; an error ends the pass. Called once.
    virtual StorageResult<void> finish(const IndexBuildTarget& target, PreparedCompaction& prepared) = 0;
};

using MergeRowSinks = std::vector<std::unique_ptr<MergeRowSink>>;

}  // namespace korvel::compact
