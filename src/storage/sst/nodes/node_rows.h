// Buffered node rows and their conversion into one Arrow record batch laid out as a Nodes SST.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/manifest/schema.h"

namespace korvel {

// One node row handed to the node-table writer: the node's newest write. The payload is the
// NodeWriteRecord JSON shared with the memtable; none marks a tombstone.
struct NodeSstRow {
    NodeId node_id;
    uint64_t lsn = 0;
    std::shared_ptr<const std::string> payload;
};

namespace flush {

// Converts `rows` (in order, not re-checked) into a batch of `schema`, which is
// nodes::node_sst_schema(properties). Declared properties go to their typed columns (values of
// another kind are refused), the others into one JSON object in __overflow_json. Keeps nothing.
// A builder failure (memory, capacity) is an error naming `table` (the label, empty for a table
// bound to no label) and the column. `pool` holds the columns; null: the system allocator.
StorageResult<std::shared_ptr<arrow::RecordBatch>> node_rows_to_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDef>& properties,
    const std::vector<NodeSstRow>& rows, std::string_view table = {}, arrow::MemoryPool* pool = nullptr);

}  // namespace flush
}  // namespace korvel
