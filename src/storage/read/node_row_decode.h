// Node-table rows to node versions: the point decoder that finds one id in a whole table or in
// batches read from one, and the batch decoder that folds many rows into a map of newest
// versions. Synchronous, lock-free, over immutable inputs.
#pragma once

#include <arrow/type_fwd.h>

#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/manifest/schema.h"
#include "storage/read/node_record.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace korvel {

// Polymorphic, so that a point read can keep its one version on the stack.
using NodeVersionMap = std::pmr::unordered_map<NodeId, NodeVersion>;

// What a point decode found: nothing, a tombstone (its LSN), or a live node.
struct PointOutcome {
    enum class Kind { NotFound, Tombstone, Live };
    Kind kind = Kind::NotFound;
    uint64_t lsn = 0;
    std::optional<NodeRecord> record;  // with Live
};

namespace nodes {

// Merges a version under the reads' rule: stored when the id has none or a strictly older one.
void merge_version(NodeVersionMap& versions, const NodeId& id, NodeVersion version);

// The overflow entries replace typed values of the same name.
void merge_overflow_properties(PropertyMap overflow, PropertyMap& typed);

// `id`'s row in a whole node table held in memory: row groups whose node_id statistics rule the
// id out are not read (statistics checked against `table` when given).
StorageResult<PointOutcome> find_node_row(const SharedBytes& object,
                                          const std::vector<PropertyDef>& declared, const NodeId& id,
                                          const std::vector<std::string>& dictionary,
                                          std::string_view fallback, const IdBounds* table = nullptr);

// `id`'s first row in `batches` (rows of one node table, any grouping).
StorageResult<PointOutcome> decode_node_row(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                            const std::vector<PropertyDef>& declared, const NodeId& id,
                                            const std::vector<std::string>& dictionary,
                                            std::string_view fallback);

// Folds the rows of wanted ids into `versions` under the merge rule. Every batch's reserved
// columns are checked before its rows; on error the map keeps the changes made before.
StorageResult<void> decode_node_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                     const std::vector<PropertyDef>& declared,
                                     const std::vector<std::string>& dictionary,
                                     std::string_view fallback, const std::unordered_set<NodeId>& wanted,
                                     NodeVersionMap& versions);

// The ids of rows [first, end) of a FixedSizeBinary column.
StorageResult<std::vector<NodeId>> collect_node_ids(const arrow::Array& column, int64_t first,
                                                    int64_t end);

}  // namespace nodes
}  // namespace korvel
