// Decoding Nodes SST record batches into node rows, with a label filter, a property projection,
// property predicates and a row limit, and the visitor that drives a projected Parquet read
// batch by batch into a decoder until the limit is reached.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/manifest/schema.h"
#include "storage/sst/predicates/property_predicate.h"

namespace korvel {

struct ProjectedNodeRow {
    NodeId node_id;
    std::set<std::string> labels;  // label names, byte order
    PropertyMap properties;
    uint64_t lsn = 0;
    uint64_t schema_version = 0;
    friend bool operator==(const ProjectedNodeRow&, const ProjectedNodeRow&) = default;
};

// What a scan of one table asks of each batch. Read-only while decoding.
struct NodeBatchScan {
    std::vector<PropertyDef> properties;        // the label's declared properties, in order
    std::string table_label;                    // the label of a table without __labels
    std::vector<std::string> label_dictionary;  // label id -> name
    std::optional<std::string> label_filter;    // keep rows carrying this label
    std::optional<std::vector<std::string>> projection;  // none: every property
    std::vector<PropertyPredicate> predicates;
    std::optional<std::set<std::string>> keep;  // names kept in returned rows; none: all
    uint64_t limit = UINT64_MAX;                // output rows at most
};

namespace nodes {

// The row's labels: its __labels ids resolved through the dictionary (null ids and ids beyond
// it are skipped); the table's label alone (when not empty) when no name remains.
std::set<std::string> row_labels(const arrow::RecordBatch& batch, int64_t row, const std::string& table_label,
                                 const std::vector<std::string>& dictionary);

// The value of a "prop_" column at `row` under the declared type; none for a null cell, before
// the column's class is checked.
StorageResult<std::optional<Value>> column_value_at(const arrow::Array& column, int64_t row,
                                                    const DataType& type);

// Appends the live rows of `batch` that pass the scan's filters to `out`, stopping once `out`
// holds `scan.limit` rows; returns the rows examined.
StorageResult<uint64_t> decode_node_batch(const arrow::RecordBatch& batch, const NodeBatchScan& scan,
                                          std::vector<ProjectedNodeRow>& out);

}  // namespace nodes

// Where the visitor hands each batch. The default decodes the table's own columns; a sink over
// node property pages takes the properties from the pages instead.
class NodeBatchSink {
public:
    virtual ~NodeBatchSink() = default;
    // Decodes one batch; `rows_before` counts the rows of the earlier batches of this visit.
    // Returns the rows examined.
    virtual StorageResult<uint64_t> decode(const arrow::RecordBatch& batch, uint64_t rows_before) = 0;
    // True once the sink holds its row limit.
    virtual bool full() const = 0;
};

// The sink of nodes::decode_node_batch.
class ProjectedRowSink : public NodeBatchSink {
public:
    explicit ProjectedRowSink(const NodeBatchScan& scan) : scan_(scan) {}
    StorageResult<uint64_t> decode(const arrow::RecordBatch& batch, uint64_t rows_before) override;
    bool full() const override { return rows.size() >= scan_.limit; }

    std::vector<ProjectedNodeRow> rows;

private:
    const NodeBatchScan& scan_;
};

struct VisitTotals {
    uint64_t rows_read = 0;
    uint64_t rows_examined = 0;
};

namespace nodes {
// Feeds every batch of `reader` to `sink` until the sink is full; between batches, the calling
// thread's query deadline (core/query_deadline.h), once passed, ends the visit with the timeout
// error.
StorageResult<VisitTotals> visit_projected_batches(arrow::RecordBatchReader& reader, NodeBatchSink& sink);
}  // namespace nodes

}  // namespace korvel
