// Node-table row groups read column by column through the client cache's decoded row groups.
// A cached row group holds, per batch, one slot per top-level column of the table: the columns
// some read decoded, null for the others (a point lookup stores them all). A column scan takes
// the columns it needs from the entry, decodes only the missing ones and adds them, so a warm
// scan of an immutable table decompresses, checks and copies nothing. Tables are never written
// in place: their object paths name one content, and entries leave with the object.
#pragma once

#include <arrow/record_batch.h>
#include <parquet/metadata.h>

#include <memory>
#include <optional>
#include <vector>

#include "storage/cache/sst_cache.h"

namespace korvel::node_tables {

// The top-level columns (ascending) that hold `leaves`, or every column when there are none.
std::vector<int> columns_of_leaves(const parquet::SchemaDescriptor& schema, const std::optional<std::vector<int>>& leaves);

// Every leaf of the top-level `columns`, ascending.
std::vector<int> leaves_of_columns(const parquet::SchemaDescriptor& schema, const std::vector<int>& columns);

// Whether `entry` is a usable entry of a table with `schema`: batches of equal-length columns,
// one slot per column, and every one of `columns` present with its field's type.
bool holds_columns(const arrow::Schema& schema, const DecodedRowGroup& entry, const std::vector<int>& columns);

// The batches of `entry` restricted to `columns` (which it holds), as a projected read of those
// columns would give them: fields in table order, nothing else.
std::vector<std::shared_ptr<arrow::RecordBatch>> batches_of(const arrow::Schema& schema, const DecodedRowGroup& entry,
                                                           const std::vector<int>& columns);

// The rows per batch to decode missing columns with so that they line up with `entry`'s
// batches (its first batch's length), or `fallback` when there is no usable entry.
int64_t batch_rows_of(const DecodedRowGroup* entry, int64_t fallback);

// `entry` (may be null) with the columns of `decoded` added: batches of a projected read of
// the table, matched to slots by name. None when they do not line up with the entry's batches
// (lengths differ) or name a column twice or one the schema lacks.
std::shared_ptr<const DecodedRowGroup> merged(const arrow::Schema& schema, const DecodedRowGroup* entry,
                                              const std::vector<std::shared_ptr<arrow::RecordBatch>>& decoded);

}  // namespace korvel::node_tables
