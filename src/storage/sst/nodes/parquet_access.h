// The few ways the node-table readers drive the Parquet library, with its exceptions turned
// into statuses: file readers over any Arrow file (optionally with metadata already decoded),
// batch readers that keep their file reader alive, and leaf-column lookups by name.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <memory>
#include <string_view>
#include <vector>

namespace korvel::nodes {

// A file reader with batches of `batch_rows`. With `metadata` the footer is not read again.
// `parallel` lets the library decode the columns of a batch on its CPU pool (whole scans).
// Decoded pages and columns come from `pool` (Arrow's default when null).
arrow::Result<std::shared_ptr<parquet::arrow::FileReader>> make_file_reader(
    std::shared_ptr<arrow::io::RandomAccessFile> file, std::shared_ptr<parquet::FileMetaData> metadata,
    int64_t batch_rows, bool parallel = false, arrow::MemoryPool* pool = nullptr);

// A batch reader over the given row groups and leaves (none: all) that owns its file reader.
arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> batch_reader(
    std::shared_ptr<parquet::arrow::FileReader> reader, const std::vector<int>& row_groups,
    const std::vector<int>* leaves);

// Every batch of the reader, in order.
arrow::Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(arrow::RecordBatchReader& reader);

// The first leaf whose top-level column name is `name`, or -1.
int first_leaf_named(const parquet::SchemaDescriptor& schema, std::string_view name);
// Every leaf whose top-level column name is `name`.
std::vector<int> leaves_named(const parquet::SchemaDescriptor& schema, std::string_view name);

}  // namespace korvel::nodes
