// The node merge of one plan: the Nodes tables of one scope into one table ordered by node id,
// keeping the newest version of every node (largest LSN, then earliest input), and every side
// object of that table fed while it is written. Also the access-bundle rebuild of one kept
// table. Synchronous and CPU-bound; reads only the fetched bytes, touches no store or lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "storage/build/node_objects.h"
#include "storage/build/property_sidecars.h"
#include "storage/compact/merge_row_sink.h"
#include "storage/manifest/schema.h"
#include "storage/sst/node_props/writer.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/paged_index/label_index.h"
#include "storage/sst/paged_index/node_locator.h"

namespace korvel::compact {

struct NodeMergeInput {
    SharedBytes bytes;
    NodeId min_key;  // as the input's descriptor records it
};

struct NodeMergeJob {
    std::vector<NodeMergeInput> inputs;  // plan order: the position breaks LSN ties
    LabelDef label;                      // decides the inputs' and the output's columns
    std::vector<PropertyDef> properties; // what the side-car collectors see
    Schema schema;
    std::vector<std::string> label_dictionary;  // names by label id
    std::string scope;
    uuid::Bytes output_id{};
    bool drop_tombstones = false;  // only an authoritative merge may drop them for good
    MergeRowSinks sinks;           // index builds, offered every live row that survives
};

struct NodeMergeOutput {
    FinishedNodeSst table;  // may have 0 rows
    NodeLocatorParts locator;
    NodePropertyPagesBuilt pages;
    SidecarCollector unique;
    SidecarCollector equality;
    paged_index::LabelIndexWriter labels;
    std::vector<PerLabelPropertyStat> stats;
    MergeRowSinks sinks;  // unfinished, in the job's order
};

// The merge checks for cancellation every kMergeCheckRows rows, or sooner once the rows since
// the last check hold kMergeCheckBytes of records or took kMergeCheckInterval.
inline constexpr uint64_t kMergeCheckRows = 256;
inline constexpr uint64_t kMergeCheckBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kMergeCheckInterval{20};

StorageResult<NodeMergeOutput> merge_node_ssts(NodeMergeJob job);

// The node locator and property pages of one table, every row (tombstones included) in order;
// `parent` is the table's own id.
struct AccessBundle {
    NodeLocatorParts locator;
    NodePropertyPagesBuilt pages;
};
StorageResult<AccessBundle> build_access_bundle(const std::vector<PropertyDef>& properties, SharedBytes bytes,
                                                const uuid::Bytes& parent);

}  // namespace korvel::compact
