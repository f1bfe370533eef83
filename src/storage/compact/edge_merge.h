// The edge-table merge of one group (edge type and direction): the inputs, fetched whole, into
// one table at the plan's level, keeping the newest version of every (key, partner) edge
// (largest LSN, then earliest input); a bottom-level merge drops winning tombstones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/compact/leveled_plan.h"
#include "storage/manifest/schema.h"
#include "storage/namespace_store.h"
#include "storage/sst/edges/edge_writer.h"

namespace korvel::compact {

struct EdgeMergeJob {
    std::vector<SharedBytes> inputs;  // plan order
    std::string edge_type;
    std::optional<EdgeTypeDef> declared;
    bool inverse = false;
    bool bottom = false;
};

// The writer's result, or none when every edge was dropped.
StorageResult<std::optional<EdgeSstOutput>> merge_edge_ssts(EdgeMergeJob job);

struct EdgeRewrite {
    std::vector<uuid::Bytes> replaced;  // every input's id, input order
    std::optional<SstDescriptor> output;
    bool bloom_written = false;
};

// Fetches the plan's inputs one after the other, merges them, uploads the table, its
// edge-point index and its bloom side-car.
StorageResult<EdgeRewrite> rewrite_edges(const NamespaceStore& store, const Schema& schema,
                                         const std::string& edge_type, bool inverse, const LeveledPlan& plan);

}  // namespace korvel::compact
