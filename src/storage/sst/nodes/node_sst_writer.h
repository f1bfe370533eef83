// NodeSstWriter: writes one Nodes SST from node rows in strictly ascending node_id order into an
// anonymous spool file, checking every batch, and returns the memory-mapped file with the
// statistics of its manifest entry and the bloom filter of its node ids.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/table_stats.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/hll/hll_sketch.h"
#include "storage/sst/nodes/node_rows.h"

namespace korvel {

struct NodeSstWriterOptions {
    enum class Codec { Uncompressed, Snappy, Zstd, Lz4 };
    Codec compression = Codec::Zstd;
    int compression_level = 6;
    uint64_t max_row_group_rows = 131072;  // at least 1
    uint64_t data_page_size_limit = 1 << 20;
    uint64_t write_batch_size = 8192;
    uint64_t bloom_expected_keys = 0;  // 0 counts as 1
    uint8_t bloom_bits_per_key = 10;   // 0 counts as 1
    // Row groups encoded side by side, each on a thread of its own (0 counts as 1); the file's
    // bytes do not depend on it. Each may hold a row group's batches: a third adds little speed
    // for its memory.
    uint64_t row_groups_at_once = 2;
};

struct FinishedNodeSst {
    SharedBytes bytes;  // the whole Parquet file, mapped from the spool file
    std::vector<PropertyColumnStats> property_stats;  // one per declared property, in order
    uint64_t row_count = 0;
    uint64_t tombstone_count = 0;
    std::array<uint8_t, 16> min_key{};
    std::array<uint8_t, 16> max_key{};
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t schema_version_min = 0;
    uint64_t schema_version_max = 0;
    std::optional<BloomFilter> bloom;  // only for files of at least 256 KiB
};

// Sketches of the declared scalar properties, keyed by column name ("prop_{name}").
using PropertySketches = std::map<std::string, HllSketch, std::less<>>;

namespace nodes {
// Adds every non-null value of each sketched property column of `batch` to its sketch; columns
// without a sketch, absent or of another array type are skipped.
void sketch_property_columns(PropertySketches& sketches, const std::vector<PropertyDef>& properties,
                             const arrow::RecordBatch& batch);
// Whether a property of this type gets a distinct-value sketch.
bool is_sketched(const DataType& type);
}  // namespace nodes

namespace flush {
// KORVEL_NODE_SST_ROW_GROUP_ROWS (digits after an optional "+", not 0), else 131072.
uint64_t node_sst_row_group_rows();
}  // namespace flush

class NodeSstWriter {
public:
    // Validates the declared names, creates the spool file and the Parquet writer. A batch row
    // limit of 0 counts as 1.
    static StorageResult<std::unique_ptr<NodeSstWriter>> create(const LabelDef& label,
                                                               const NodeSstWriterOptions& options,
                                                               uint64_t batch_rows);
    ~NodeSstWriter();
    NodeSstWriter(const NodeSstWriter&) = delete;
    NodeSstWriter& operator=(const NodeSstWriter&) = delete;

    // Buffers the row; a full buffer is written as one batch.
    StorageResult<void> push_row(NodeSstRow row);
    // Writes the buffered rows as one batch (nothing when empty).
    StorageResult<void> write_batch();
    // Checks one batch of the writer's schema, folds it into the statistics and writes it.
    // write_batch() uses it; callers that build batches themselves may too.
    StorageResult<void> write_record_batch(const std::shared_ptr<arrow::RecordBatch>& batch);
    // Closes the file and returns it with its statistics. The writer is spent afterwards.
    StorageResult<FinishedNodeSst> finish();

    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

private:
    struct Impl;
    explicit NodeSstWriter(std::unique_ptr<Impl> impl);
    StorageResult<std::vector<PropertyColumnStats>> collect_property_stats(const SharedBytes& bytes) const;

    std::unique_ptr<Impl> impl_;
    std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace korvel
