// Reads of a Nodes SST whose bytes are in memory: open with the schema check, projected reads
// with statistics pruning, whole row groups with cached metadata, rows by file ordinal, rows by
// wanted node ids, and the split of decoded batches back into row groups. All synchronous and
// CPU-bound; the bytes and metadata are shared read-only, so many threads may read one object.
#pragma once

#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/manifest/schema.h"
#include "storage/sst/predicates/property_predicate.h"
#include "storage/store/byte_source.h"

namespace parquet {
class FileMetaData;
class SchemaDescriptor;
}  // namespace parquet

namespace korvel {

using ParquetMetadata = std::shared_ptr<parquet::FileMetaData>;
using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using NodeIdSet = std::unordered_set<NodeId>;

struct NodeSstStream;

// The label named "<in-memory>" in corruption errors of tables opened from bytes.
inline constexpr const char* kInMemoryLabel = "<in-memory>";

class NodeSstReader {
public:
    // Loads the footer and checks the file's columns against the label's declaration (a table
    // written before later properties were declared is accepted; see match_node_sst_schema).
    static StorageResult<NodeSstReader> open_in_memory(LabelDef label, SharedBytes bytes);

    // The ranged open of a stored table (node_sst_range_reader.h) from `source`, whose location
    // names it in errors: footer load, the same schema check, and the projection of `names` plus
    // the fixed columns. `cached` metadata (the client's metadata cache) spares the footer
    // fetch; the stream holds the metadata it used either way.
    static StorageResult<NodeSstStream> open_limited(std::shared_ptr<const ByteSource> source, const LabelDef& label,
                                                     const std::vector<std::string>& names,
                                                     std::shared_ptr<parquet::FileMetaData> cached = nullptr);
    // A reader of the stream's next row group, or none when every row group has been read.
    static StorageResult<std::shared_ptr<arrow::RecordBatchReader>> read_row_group(NodeSstStream& stream);

    const LabelDef& label() const { return label_; }
    const SharedBytes& bytes() const { return bytes_; }
    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

private:
    LabelDef label_;
    SharedBytes bytes_;
    std::shared_ptr<arrow::Schema> schema_;
};

// Which row groups to read (ascending) and which leaf columns (none: all).
struct ProjectedReadPlan {
    std::vector<int> row_groups;
    std::optional<std::vector<int>> leaves;
};

// Row selection: runs of rows to skip or select, from the first row of the file.
struct RowRun {
    bool select = false;
    uint64_t rows = 0;
    friend bool operator==(const RowRun&, const RowRun&) = default;
};
using RowSelection = std::vector<RowRun>;

// The rows of one row group, in order.
struct RowGroupBatches {
    int row_group = 0;
    RecordBatches batches;
};

namespace nodes {

// Point reads (row groups, ordinals, wanted ids) decode 1024 rows per batch; scans use the
// library's default batch, since Arrow's per-batch cost makes small batches a third slower.
inline constexpr int64_t kReadBatchRows = 1024;
inline constexpr int64_t kScanBatchRows = 64 * 1024;

// A declared property with a column in this file (by the column's top-level name).
bool has_property_column(const parquet::SchemaDescriptor& schema,
                         const std::vector<PropertyDef>& properties, std::string_view name);

// Row groups that statistics cannot rule out for `predicates`, and the leaves of the fixed
// columns, the requested properties' columns and, when a requested or filtered property has no
// column, __overflow_json. No requested names: every column. Never fails.
ProjectedReadPlan plan_projected_read(const parquet::FileMetaData& metadata,
                                      const std::vector<PropertyDef>& properties,
                                      const std::vector<PropertyPredicate>& predicates,
                                      const std::optional<std::vector<std::string>>& names);

// A record-batch reader over the reader's bytes with the plan applied, kScanBatchRows per batch.
StorageResult<std::shared_ptr<arrow::RecordBatchReader>> open_projected_reader(
    const NodeSstReader& reader, const std::vector<PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& names);
StorageResult<RecordBatches> read_projected_batches(const NodeSstReader& reader,
                                                    const std::vector<PropertyPredicate>& predicates,
                                                    const std::optional<std::vector<std::string>>& names);

// The footer of `bytes`, for the metadata cache and the reads below.
StorageResult<ParquetMetadata> load_reader_metadata(const SharedBytes& bytes);

// Whole row groups, one entry per requested index in the order given.
StorageResult<std::vector<RowGroupBatches>> read_row_groups_with_metadata(const SharedBytes& bytes,
                                                                          const ParquetMetadata& metadata,
                                                                          const std::vector<int>& row_groups);
// The reads below also come over any file, such as a ranged reader's (node_sst_range_reader.h).
StorageResult<std::vector<RowGroupBatches>> read_row_groups_with_metadata(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const ParquetMetadata& metadata,
    const std::vector<int>& row_groups);

// Runs selecting the given ordinals (any order, repeats allowed); an ordinal at or past
// `total_rows` is an invariant error.
StorageResult<RowSelection> row_selection_for_ordinals(uint64_t total_rows, std::vector<uint64_t> ordinals);
// The selected rows, ascending, each once; only row groups holding one are decoded.
StorageResult<RecordBatches> read_rows_by_ordinal(const SharedBytes& bytes, const ParquetMetadata& metadata,
                                                  const std::vector<uint64_t>& ordinals);
StorageResult<RecordBatches> read_rows_by_ordinal(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                  const ParquetMetadata& metadata,
                                                  const std::vector<uint64_t>& ordinals);

// The smallest and the largest node id of a table, as its manifest descriptor records them.
struct IdBounds {
    NodeId min;
    NodeId max;
};

// Row groups whose node_id bounds may hold one of `sorted_ids` (ascending); row groups without
// bounds are always kept. A footer has no checksum, and a damaged bound would hide rows: with
// `table` given, every row group's bounds must lie within it and together reach both ends, or
// the footer is refused ("node_id statistics disagree with the table's key range").
StorageResult<std::vector<int>> row_groups_for_node_ids(const parquet::FileMetaData& metadata,
                                                        const std::vector<NodeId>& sorted_ids,
                                                        const IdBounds* table = nullptr);
// The rows of `row_groups` whose node_id is wanted, in file order. The node_id column is read
// first; the other columns only for row groups holding a wanted row.
StorageResult<RecordBatches> read_rows_by_node_ids(const SharedBytes& bytes, const ParquetMetadata& metadata,
                                                   const std::vector<int>& row_groups,
                                                   const std::shared_ptr<const NodeIdSet>& wanted);
StorageResult<RecordBatches> read_rows_by_node_ids(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                   const ParquetMetadata& metadata,
                                                   const std::vector<int>& row_groups,
                                                   const std::shared_ptr<const NodeIdSet>& wanted);

// Splits decoded batches of the listed row groups (in read order) back into row groups,
// sharing the batches' buffers; the row counts must match the footer exactly.
StorageResult<std::vector<RowGroupBatches>> split_batches_by_row_group(const parquet::FileMetaData& metadata,
                                                                       const std::vector<int>& row_groups,
                                                                       const RecordBatches& batches);

}  // namespace nodes

// The row filter of sparse reads: selects rows whose 16-byte node_id is in the wanted set.
class NodeIdSparsePredicate {
public:
    static StorageResult<NodeIdSparsePredicate> make(const parquet::SchemaDescriptor& schema,
                                                     std::shared_ptr<const NodeIdSet> wanted);
    int leaf() const { return leaf_; }
    // One flag per row of a batch whose first column is node_id.
    Result<std::vector<bool>, std::string> evaluate(const arrow::RecordBatch& batch) const;

private:
    int leaf_ = -1;
    std::shared_ptr<const NodeIdSet> wanted_;
};

}  // namespace korvel
