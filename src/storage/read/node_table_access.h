// How node reads reach one node table: its Parquet metadata (through the client's cache) and a
// file over its bytes, whole below the range-read threshold (or when the object-bytes cache
// holds it), through ranged requests over the range cache from it on.
#pragma once

#include <arrow/array.h>
#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/cache/sst_cache.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/nodes/node_sst_range_reader.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace korvel {

class Snapshot;

// An opened node table. Keeps what its file reads from alive.
struct NodeTableFile {
    std::shared_ptr<arrow::io::RandomAccessFile> file;
    ParquetMetadata metadata;
    std::optional<SharedBytes> whole;              // the whole object, when read whole
    std::shared_ptr<NodeSstRangeReader> ranged;    // the ranged reader otherwise
};

namespace node_tables {

// The node reads' counters among the client cache's statistics.
enum ReadCounter : size_t {
    kLimitedFastAnswers = 6,     // limited label reads answered without reconciling
    kLimitedFallbacks = 7,       // and through the reconciling scan
    kLimitedRowsRead = 8,        // rows decoded, offered to the filters and returned by them,
    kLimitedRowsExamined = 9,
    kLimitedRowsReturned = 10,
    kLimitedRowGroups = 11,      // the row groups they read
    kLimitedTablesOpened = 15,   // and the tables they opened
    kIndexLookups = 20,      // exact-record and locator lookups
    kIndexPagesRead = 21,    // their pages, leaf entries and bytes
    kIndexLeafEntries = 22,
    kIndexBytesRead = 23,
    kSparseReads = 24,       // id-filtered row reads and the rows they returned
    kSparseRows = 25,
    kMembershipAnswers = 26,  // label membership requests answered and declined
    kMembershipDeclines = 27,
    kMembershipWalks = 28,     // completed walks, ids probed, and the walks' pages, entries, bytes
    kMembershipIds = 29,
    kMembershipPages = 30,
    kMembershipLeafEntries = 31,
    kMembershipBytes = 32,
};

// HEADs `location`; the store's answer must name it and have `descriptor_size` bytes. The
// generation it names, pinned for ranged reads through the range cache.
StorageResult<std::shared_ptr<const ByteSource>> head_node_sst(const StoreHandle& store, const std::string& location,
                                                               uint64_t descriptor_size);

// The object's whole bytes: the client's object-bytes cache, else a read (deadline checked).
StorageResult<SharedBytes> whole_bytes(const Snapshot& snap, const SstDescriptor& table);

// The table's Parquet metadata: the client's metadata cache, else loaded (and cached).
StorageResult<ParquetMetadata> load_metadata(const Snapshot& snap, const SstDescriptor& table);

// Opens the table for reads with `metadata`, checking its columns against `label`'s layout.
// `prefix` names the failing step in messages ("parquet open async", ...).
StorageResult<NodeTableFile> open(const Snapshot& snap, const SstDescriptor& table, const LabelDef& label,
                                  const ParquetMetadata& metadata);

// The Arrow schema of a table's rows, from its metadata.
StorageResult<std::shared_ptr<arrow::Schema>> arrow_schema(const ParquetMetadata& metadata);

// Decoded row groups as the caches keep them (columns per batch) and back; none when the
// columns do not fit the schema (then the entry is treated as missing).
std::shared_ptr<const DecodedRowGroup> to_decoded(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);
std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>> from_decoded(const std::shared_ptr<arrow::Schema>& schema,
                                                              const DecodedRowGroup& decoded);

// The fixed columns of a node-table batch as every row decoder reads them. `overflow` is null
// when the column is absent or not text: rows then have no overflow properties.
struct FixedColumns {
    const arrow::FixedSizeBinaryArray* ids = nullptr;
    const arrow::BooleanArray* tombstone = nullptr;
    const arrow::UInt64Array* lsn = nullptr;
    const arrow::UInt64Array* schema_version = nullptr;
    const arrow::StringArray* overflow = nullptr;
};
// Checks node_id, tombstone, lsn and __schema_version in that order, each failing with its own
// "... column missing" text, even for a batch without rows.
StorageResult<FixedColumns> fixed_columns(const arrow::RecordBatch& batch);
// The id of `row`; "node_id row length != 16" when the column is of another width.
StorageResult<NodeId> row_id(const FixedColumns& c, int64_t row);

// Adds `n` to one of the node-read counters of the snapshot's client cache (when it has one).
void count(const Snapshot& snap, size_t counter, uint64_t n);

// The table's Nodes statistics hold (tombstones within the rows) and its label index's
// per-label counts are trustworthy: as many as `label_count`, label ids ascending and below the
// dictionary's size, each at most the live rows, summing exactly to `posting_count`.
bool valid_label_counts(const SstDescriptor& d, size_t dictionary_size);

// A failed read of the node table at `location` as its callers see it: a decoding failure (the
// Parquet library's or one of our checks) is damage of that table and names it; store,
// deadline and budget errors, and damage that names another object, pass unchanged.
StorageError name_table(const std::string& location, StorageError e);

// Runs one read of the node table at `location`. No exception of the Arrow and Parquet
// libraries passes this point (a damaged footer throws from its accessors), and every failure
// names the table as name_table does.
template <class F>
auto read_table(const std::string& location, F&& read) -> decltype(read()) {
    try {
        auto r = read();
        if (!r.ok()) return err(name_table(location, std::move(r).error()));
        return r;
    } catch (const std::exception& e) {
        return err(StorageError::corrupted(location, std::string("parquet: ") + e.what()));
    }
}

// True for the errors of an index read after which the authoritative read is used instead:
// corrupted objects, invariant violations, and missing objects or failed preconditions.
bool recoverable_index_error(const StorageError& e);

}  // namespace node_tables
}  // namespace korvel
