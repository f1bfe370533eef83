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
#include "storage/read/overflow_columns.h"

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
    // With a projection whose batches carry the overflow documents: each name's values in
    // them, in the projection's order (the batch may then lack `overflow`). Empty otherwise.
    std::vector<std::shared_ptr<const OverflowColumn>> parsed;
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

// One row group of a table as its decoding thread saw it: its rows in strictly ascending id
// order, and those the label keeps (batch within `batches`, row). Valid during the call only.
struct NodeColumnPart {
    size_t index = 0;  // as NodeColumnPiece::part names it
    const NodeColumnTable* table = nullptr;  // its scope and declaration (its batches may be empty)
    const std::vector<NodeColumnBatch>* batches = nullptr;
    const std::vector<std::pair<uint32_t, uint32_t>>* live = nullptr;
    const std::vector<std::string>* dictionary = nullptr;  // the scan's
};

// Called on the decoding threads, possibly at once, with each row group whose rows are in id
// order, so that a caller builds its output while other row groups are still decoding. A
// failure fails the scan.
using NodeColumnPartSink = std::function<StorageResult<void>(const NodeColumnPart&)>;

// A stretch of the answer: a row group's kept rows, whole, as the sink was given them (`part`),
// or rows[begin, end).
struct NodeColumnPiece {
    static constexpr size_t kRows = SIZE_MAX;
    size_t part = kRows;
    size_t begin = 0, end = 0;
};

struct NodeColumnScan {
    std::vector<std::string> dictionary;  // label id -> name
    std::vector<std::unique_ptr<NodeColumnTable>> tables;
    std::vector<NodeRecord> records;
    std::vector<NodeColumnRow> rows;  // ascending node id
    // When not empty, the answer is these pieces in order (`rows` then holds only the pieces'
    // rows); only a scan given a sink lists pieces.
    std::vector<NodeColumnPiece> pieces;
};

class Snapshot;

namespace nodes {

// Whether the label indexes should list `label`'s nodes over the disjoint tables at `positions`
// rather than the tables' rows: not when its postings are most of the rows anyway.
bool label_index_pays(const Snapshot& snap, const std::vector<size_t>& positions, const std::string& label);

// The batch's reserved columns, checked as the row decoders check them.
StorageResult<NodeColumnBatch> locate_columns(std::shared_ptr<arrow::RecordBatch> batch,
                                              const LabelDef& declared);

// The label names of a located row, as NodeRecord::labels holds them, in ascending byte order.
// `out` is cleared first; pointers stay valid while `dictionary` and `scope` do.
void row_label_names(const NodeColumnBatch& b, int64_t row, const std::vector<std::string>& dictionary,
                     const std::string& scope, std::vector<const std::string*>& out);

}  // namespace nodes
}  // namespace korvel
