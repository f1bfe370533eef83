// A label scan that keeps node-table rows as the Arrow columns they were read into: the newest
// version of each node is chosen by id and LSN across the memtable and every table, and the
// answer names each live node of the label by where its row sits, so a caller building columns
// never turns table rows into NodeRecords. Same nodes, same order as Snapshot::scan_label.
#pragma once

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/manifest/schema.h"
#include "storage/read/node_record.h"

namespace korvel {

// One batch of a node table with its reserved columns located and checked. `labels` and
// `overflow` may be missing; `typed` holds the declared properties the batch has a column for.
struct NodeColumnBatch {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::FixedSizeBinaryArray* ids = nullptr;
    const arrow::BooleanArray* tombstone = nullptr;
    const arrow::UInt64Array* lsn = nullptr;
    const arrow::UInt64Array* schema_version = nullptr;
    const arrow::ListArray* labels = nullptr;  // list<uint32>
    const arrow::StringArray* overflow = nullptr;
    std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed;
};

struct NodeColumnTable {
    std::string scope;  // the label of rows whose label ids say nothing
    LabelDef declared;
    std::vector<NodeColumnBatch> batches;
};

// Where one answer row comes from: a table row, or (table == kRecordSource) records[row].
struct NodeColumnRow {
    static constexpr uint32_t kRecordSource = UINT32_MAX;
    uint32_t table = kRecordSource;
    uint32_t batch = 0;
    uint32_t row = 0;
};

struct NodeColumnScan {
    std::vector<std::string> dictionary;  // label id -> name
    std::vector<std::unique_ptr<NodeColumnTable>> tables;
    std::vector<NodeRecord> records;
    std::vector<NodeColumnRow> rows;  // ascending node id
};

class Snapshot;

namespace nodes {

// Whether the label indexes should list `label`'s nodes over the disjoint tables at `positions`
// rather than the tables' rows: not when its postings are most of the rows anyway.
bool label_index_pays(const Snapshot& snap, const std::vector<size_t>& positions, const std::string& label);

// fn(0) .. fn(count - 1) on up to `threads` threads, the caller's among them, each under the
// caller's query deadline; the first failure by index is returned (a thrown exception counts
// as one).
StorageResult<void> run_parallel(size_t count, size_t threads, const std::function<StorageResult<void>(size_t)>& fn);

// The batch's reserved columns, checked as the row decoders check them.
StorageResult<NodeColumnBatch> locate_columns(std::shared_ptr<arrow::RecordBatch> batch,
                                              const LabelDef& declared);

// The label names of a located row, as NodeRecord::labels holds them, in ascending byte order.
// `out` is cleared first; pointers stay valid while `dictionary` and `scope` do.
void row_label_names(const NodeColumnBatch& b, int64_t row, const std::vector<std::string>& dictionary,
                     const std::string& scope, std::vector<const std::string*>& out);

}  // namespace nodes
}  // namespace korvel
