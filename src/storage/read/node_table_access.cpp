/*
 * Gets node tables from the cache or the object store and prepares them for decoding. A table is
 * read whole when it is below the snapshot's range-read threshold and through a pinned range
 * source otherwise. Callers normally load the metadata first and pass it to open, which checks the
 * schema before fetching data. The remaining helpers convert decoded row groups to and from their
 * cached form, locate the fixed columns, check label statistics against the descriptor and turn
 * generic decode errors into corruption errors that name the table.
 */
#include "storage/read/node_table_access.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/schema.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <cstring>

#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel::node_tables {

// The object's location and size are compared with what was expected before a source is pinned, so
// a mismatch surfaces as corruption here rather than as a confusing parse failure later. An error
// from the HEAD itself is passed on unchanged.
StorageResult<std::shared_ptr<const ByteSource>> head_node_sst(const StoreHandle& store, const std::string& location,
                                                               uint64_t descriptor_size) {
    auto meta = store->head(location);
    if (!meta) return err(StorageError(std::move(meta).error()));
    if (meta->location != location)
        return err(StorageError::corrupted(location, "node SST HEAD returned metadata for unexpected location " +
                                                         meta->location));
    if (meta->size != descriptor_size)
        return err(StorageError::corrupted(location, "node SST object size " + std::to_string(meta->size) +
                                                         " differs from descriptor size " +
                                                         std::to_string(descriptor_size)));
    // The source is built from the same metadata that was just checked, not from a second lookup.
    auto pinned = KORVEL_TRY(RangeCache::pinned_source(store, *meta));
    return std::shared_ptr<const ByteSource>(std::make_shared<const PinnedByteSource>(std::move(pinned)));
}

// A hit answers without touching the store. On a miss this function adds nothing to the cache
// itself.
StorageResult<SharedBytes> whole_bytes(const Snapshot& snap, const SstDescriptor& table) {
    if (snap.sst_cache()) {
        if (auto hit = snap.sst_cache()->get_object_bytes(snap.location_of(table.path))) return *hit;
    }
    return snap.read_object(table);
}

// Tries the cached metadata, then a whole read for a small table or a range read for a large one.
// The size comes from the descriptor, so the choice needs no request.
StorageResult<ParquetMetadata> load_metadata(const Snapshot& snap, const SstDescriptor& table) {
    const std::string path = snap.location_of(table.path);
    if (snap.sst_cache()) {
        // The cast only changes the pointer type and copies nothing: the metadata stays shared
        // with the cache and must be treated as read-only.
        if (auto hit = snap.sst_cache()->get_parquet_metadata(path))
            return std::const_pointer_cast<parquet::FileMetaData>(*hit);
    }
    ParquetMetadata metadata;
    // The limit is exclusive: with a threshold of 1000, a 999-byte table is read whole and a
    // 1000-byte one by ranges.
    if (table.size_bytes < snap.range_read_threshold()) {
        const SharedBytes bytes = KORVEL_TRY(snap.read_object(table));
        metadata = KORVEL_TRY(nodes::load_reader_metadata(bytes));
    } else {
        NodeSstRangeReader reader(KORVEL_TRY(head_node_sst(snap.store().store, path, table.size_bytes)),
                                  table.size_bytes);
        auto loaded = reader.get_metadata();
        if (!loaded) return err(StorageError::invariant("parquet metadata async " + path + ": " + loaded.error()));
        metadata = *loaded;
    }
    // Reached only after a successful load, so a failure is not remembered and the next call tries
    // again.
    if (snap.sst_cache()) snap.sst_cache()->insert_parquet_metadata(path, metadata);
    return metadata;
}

// The file's key-value metadata is passed along because Arrow can keep its original schema there,
// which restores types that Parquet alone does not express.
StorageResult<std::shared_ptr<arrow::Schema>> arrow_schema(const ParquetMetadata& metadata) {
    std::shared_ptr<arrow::Schema> schema;
    arrow::Status st = parquet::arrow::FromParquetSchema(metadata->schema(), parquet::ArrowReaderProperties(),
                                                         metadata->key_value_metadata(), &schema);
    if (!st.ok()) return err(StorageError::invariant("parquet open: " + st.ToString()));
    return schema;
}

// On success either whole or ranged is set, and file reads through that one.
StorageResult<NodeTableFile> open(const Snapshot& snap, const SstDescriptor& table, const LabelDef& label,
                                  const ParquetMetadata& metadata) {
    const std::string path = snap.location_of(table.path);
    auto schema = KORVEL_TRY(arrow_schema(metadata));
    // Done before any table data is fetched, so a table that does not match the label's declared
    // properties costs no read here.
    nodes::SchemaMatch m = nodes::match_node_sst_schema(*schema, label.properties);
    if (!m.ok) return err(StorageError::corrupted(path, m.detail));
    NodeTableFile out;
    out.metadata = metadata;
    std::optional<SharedBytes> cached;
    if (snap.sst_cache()) cached = snap.sst_cache()->get_object_bytes(path);
    // Bytes already in the cache are used even for a table above the threshold, since ranges would
    // only fetch them again.
    if (cached || table.size_bytes < snap.range_read_threshold()) {
        out.whole = cached ? *cached : KORVEL_TRY(snap.read_object(table));
        out.file = nodes::open_bytes(*out.whole);
        return out;
    }
    // Handing over the metadata already loaded spares the reader from fetching the footer. The
    // reader is kept in the result beside the file obtained from it.
    out.ranged = std::make_shared<NodeSstRangeReader>(KORVEL_TRY(head_node_sst(snap.store().store, path, table.size_bytes)),
                                                      table.size_bytes, metadata);
    out.file = out.ranged->file();
    return out;
}

// Keeps only the column arrays, shared rather than copied. The schema is dropped, so from_decoded
// has to be given a matching one.
std::shared_ptr<const DecodedRowGroup> to_decoded(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
    auto out = std::make_shared<DecodedRowGroup>();
    for (const auto& b : batches) out->batches.push_back(b->columns());
    return out;
}

// Nullopt means the cached columns do not fit this schema and the caller needs another source. One
// bad batch rejects the whole group, so a partial result is never returned. Types are compared by
// position; field names are not.
std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>> from_decoded(const std::shared_ptr<arrow::Schema>& schema,
                                                              const DecodedRowGroup& decoded) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    for (const auto& columns : decoded.batches) {
        // A batch without columns is refused as well, because the row count is taken from the
        // first column.
        if (columns.size() != static_cast<size_t>(schema->num_fields()) || columns.empty()) return std::nullopt;
        const int64_t rows = columns.front()->length();
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i] || columns[i]->length() != rows || !columns[i]->type()->Equals(schema->field(i)->type()))
                return std::nullopt;
        }
        out.push_back(arrow::RecordBatch::Make(schema, rows, columns));
    }
    return out;
}

namespace {
// Asks for all indices at once, so a repeated name resolves to its first field. Absence and a
// wrong type both give null.
template <class ArrayT>
const ArrayT* column(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type id) {
    auto all = batch.schema()->GetAllFieldIndices(std::string(name));
    if (all.empty()) return nullptr;
    const auto& c = batch.column(all.front());
    return c->type_id() == id ? static_cast<const ArrayT*>(c.get()) : nullptr;
}
}  // namespace

// Four columns are mandatory and fail with an error naming the first one missing. The pointers
// belong to the batch and must not outlive it.
StorageResult<FixedColumns> fixed_columns(const arrow::RecordBatch& batch) {
    FixedColumns c;
    c.ids = column<arrow::FixedSizeBinaryArray>(batch, nodes::kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY);
    if (!c.ids) return err(StorageError::invariant("node_id column missing"));
    c.tombstone = column<arrow::BooleanArray>(batch, nodes::kTombstoneColumn, arrow::Type::BOOL);
    if (!c.tombstone) return err(StorageError::invariant("tombstone column missing"));
    c.lsn = column<arrow::UInt64Array>(batch, nodes::kLsnColumn, arrow::Type::UINT64);
    if (!c.lsn) return err(StorageError::invariant("lsn column missing"));
    c.schema_version = column<arrow::UInt64Array>(batch, nodes::kSchemaVersionColumn, arrow::Type::UINT64);
    if (!c.schema_version) return err(StorageError::invariant("__schema_version column missing"));
    // The overflow column is optional here: it stays null when absent or of another type, and
    // callers must test it before use.
    c.overflow = column<arrow::StringArray>(batch, nodes::kOverflowColumn, arrow::Type::STRING);
    return c;
}

// The width is verified on each call, before 16 bytes are copied. The row itself is not
// range-checked.
StorageResult<NodeId> row_id(const FixedColumns& c, int64_t row) {
    if (c.ids->byte_width() != 16) return err(StorageError::invariant("node_id row length != 16"));
    NodeId id;
    std::memcpy(id.bytes.data(), c.ids->GetValue(row), 16);
    return id;
}

// Does nothing without a cache or for a counter out of range. Relaxed ordering is enough for a
// plain tally: no addition is lost, but the counter orders no other memory access.
void count(const Snapshot& snap, size_t counter, uint64_t n) {
    if (snap.sst_cache() && counter < SstCacheCounters::kCount)
        snap.sst_cache()->counters().values[counter].fetch_add(n, std::memory_order_relaxed);
}

// Accepts the counts only if they agree with the rest of the descriptor. Their sum may exceed the
// live rows, since a node can carry several labels: with 10 live rows, counts of 8 and 7 pass when
// posting_count is 15, while a single count of 11 fails.
bool valid_label_counts(const SstDescriptor& d, size_t dictionary_size) {
    const NodesStats* stats = std::get_if<NodesStats>(&d.kind_specific.value);
    if (!stats || stats->tombstone_count > d.row_count || !d.label_index) return false;
    const auto& counts = d.label_index->per_label_counts;
    if (counts.size() != d.label_index->label_count) return false;
    // Cannot wrap around, because more tombstones than rows was rejected above.
    const uint64_t live = d.row_count - stats->tombstone_count;
    uint64_t sum = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const auto& [label, count] = counts[i];
        // Labels must rise strictly, which also excludes duplicates: 1, 3, 3 fails at the third
        // entry.
        if (i > 0 && counts[i - 1].first >= label) return false;
        if (label >= dictionary_size || count > live) return false;
        if (__builtin_add_overflow(sum, count, &sum)) return false;
    }
    return sum == d.label_index->posting_count;
}

// Decoders working on bytes in memory do not know which object they came from, so their errors are
// given the location here. Corruption that already names another path passes through unchanged, as
// do kinds not listed.
StorageError name_table(const std::string& location, StorageError e) {
    if (const auto* inv = e.get_if<storage_error::Invariant>())
        return StorageError::corrupted(location, inv->message);
    if (e.is<storage_error::Json>()) return StorageError::corrupted(location, e.message());
    if (const auto* core = e.get_if<storage_error::Core>())
        return StorageError::corrupted(location, core->error.message());
    if (const auto* c = e.get_if<storage_error::Corrupted>(); c && c->path == kInMemoryLabel)
        return StorageError::corrupted(location, c->detail);
    return e;
}

// Json and Core errors do not qualify as they are; they do once name_table has turned them into
// corruption, so the order of the two calls matters.
bool recoverable_index_error(const StorageError& e) {
    return e.is<storage_error::Corrupted>() || e.is<storage_error::Invariant>() ||
           e.is_store(ObjectStoreError::Kind::NotFound) || e.is_store(ObjectStoreError::Kind::Precondition);
}

}  // namespace korvel::node_tables
