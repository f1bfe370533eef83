// The build of a flush: from the frozen memtable's entries to finished level-0 objects, without
// uploading anything. The caller owns the inputs and must not change them while it runs; the
// independent parts of the build run on threads of their own.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "storage/build/flush_records.h"
#include "storage/manifest/schema.h"
#include "storage/paths.h"

namespace korvel::flush {

struct FlushBuildInputs {
    NamespacePaths paths;
    std::vector<FlushedNodeMutation> nodes;  // ascending NodeId
    FlushedEdgeMap edges;
    Schema schema;
    std::vector<std::string> label_dictionary;  // names by label id
};

// The Nodes SST of every node mutation (one table for all labels, every property in the
// overflow column) with its bloom, property side-cars, label index, node locator, property
// pages and per-label statistics. Requires at least one node mutation.
StorageResult<BuiltFlushObject> build_nodes_sst(const FlushBuildInputs& in);

// The Nodes SST when there are nodes, then per edge type (ascending) its forward and inverse
// tables.
StorageResult<std::vector<BuiltFlushObject>> build_flush_objects(const FlushBuildInputs& in);

}  // namespace korvel::flush
