// The Parquet writer of node tables: its settings and a writer over any stream. Every node table
// is written through these, so files written alone and joined, or written whole, agree byte for
// byte.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/memory_pool.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <memory>

#include "storage/sst/nodes/node_sst_writer.h"

namespace korvel::nodes {

// The memory of the Parquet writes.
arrow::MemoryPool* parquet_write_pool();

// The writer settings of `options`.
std::shared_ptr<parquet::WriterProperties> parquet_writer_properties(const NodeSstWriterOptions& options);

// A Parquet writer of `schema` over `sink` (which it closes on Close) with the root named
// "arrow_schema" and the Arrow schema stored under "ARROW:schema", so readers recover the exact
// Arrow types. The file's magic is written before it returns.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const std::shared_ptr<arrow::Schema>& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    std::shared_ptr<parquet::WriterProperties> props);

}  // namespace korvel::nodes
