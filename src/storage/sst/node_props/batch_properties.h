// The property side of reading a node table batch with property pages: the NodeIds of a range
// of the batch's node_id column, and the properties of those rows taken from the pages, checked
// row by row against the table's own ordinals. The batch visitor of the node tables joins the
// result with the rows' fixed columns (tombstone, lsn, labels, schema version).
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/sst/node_props/reader.h"

namespace korvel {

// The rows of a batch and the pages disagree (a NodeId or an ordinal); the caller reports it in
// its own words. Not an error: nothing of the batch is used.
struct PagedBatchMismatch {
    size_t row = 0;  // the first row that disagrees (the row count when the counts differ)
};

// One PropertyMap per batch row: every projected cell that is not Unset (Null as the null value).
struct PagedBatchProperties {
    std::vector<PropertyMap> properties;
    uint64_t range_reads_delta = 0;
    uint64_t range_bytes_delta = 0;
    uint64_t pages_read = 0;
    uint64_t probe_bytes = 0;
};

namespace property_pages {

// The 16-byte NodeIds of rows [start, end) of a node_id column; "node_id row length != 16"
// (Invariant) when the column is not FixedSizeBinary(16) or the range is outside it.
StorageResult<std::vector<NodeId>> node_id_column(const arrow::Array& column, int64_t start, int64_t end);

// Reads `names` of the batch rows `node_ids` (row i has ordinal first_ordinal + i) from the
// pages. An ordinal past u64 is "node property ordinal exceeds u64" (Invariant). `check` runs
// every few thousand rows, in the pages' read and in the rows' assembly (the thread's installed
// limits when empty); its first error is the answer.
StorageResult<std::variant<PagedBatchProperties, PagedBatchMismatch>> batch_properties(
    const NodePropertyPages& pages, uint64_t first_ordinal, const std::vector<NodeId>& node_ids,
    const std::vector<std::string>& names, const NodePropertyPages::Check& check = {});

}  // namespace property_pages
}  // namespace korvel
