// Opening a local Parquet file for a load, with the load's messages for each step that fails.
#pragma once

#include <parquet/arrow/reader.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace korvel::parquet_loader {

// Rows per record batch: `commit_every` when it lies in 1..8191, otherwise this.
inline constexpr int64_t kMaxBatchRows = 8192;
int64_t batch_rows(uint64_t commit_every);

// Opens `path` (a local file; relative paths resolve against the current directory) and
// builds a reader of record batches of `batch_rows` rows.
StorageResult<std::unique_ptr<parquet::arrow::FileReader>> open_file(const std::string& path,
                                                                     int64_t batch_rows);

// Every record batch of `reader`, all columns, or only the fields at `fields` (ascending).
StorageResult<std::unique_ptr<arrow::RecordBatchReader>> read_batches(
    parquet::arrow::FileReader& reader);
StorageResult<std::unique_ptr<arrow::RecordBatchReader>> read_batches(
    parquet::arrow::FileReader& reader, const std::vector<int>& fields);

// The next batch, null at the end.
StorageResult<std::shared_ptr<arrow::RecordBatch>> next_batch(arrow::RecordBatchReader& batches);

}  // namespace korvel::parquet_loader
