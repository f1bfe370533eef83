/*
 * Turns the bytes of one Parquet node table into a stream of rows, with a cheap step for the key
 * and a costly one for the whole record. Opening checks the columns and prepares a batch reader;
 * activation and each advance then go through one positioning routine, which loads batches as
 * needed and copies out the key. Decoding works on the batch and row index that routine left
 * behind, so a row must be materialised before the cursor advances past it.
 */
#include "storage/compact/node_merge_cursor.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>

#include "core/record_json.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/parquet_access.h"

namespace korvel::compact {

// The bound batch and its fixed columns, bound by name once per batch.
struct NodeMergeCursor::Batch {
    // Owns the arrays that the raw pointers below point into, so they are valid only as long as
    // this batch is held.
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::FixedSizeBinaryArray* node_id = nullptr;
    const arrow::BooleanArray* tombstone = nullptr;
    const arrow::UInt64Array* lsn = nullptr;
    const arrow::StringArray* overflow = nullptr;
    const arrow::UInt64Array* schema_version = nullptr;
};

namespace {

StorageError wrapped(const char* prefix, const arrow::Status& st) {
    return StorageError::invariant(std::string(prefix) + st.ToString());
}

// Gives null for a missing column as well as one of another type, so the cast is reached only when
// the type id matches. The batch keeps the array alive after the local shared_ptr is gone.
template <class A>
const A* bound(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type type) {
    auto column = batch.GetColumnByName(std::string(name));
    if (!column || column->type_id() != type) return nullptr;
    return static_cast<const A*>(column.get());
}

}  // namespace

// Defaulted here rather than in the header because destroying the unique_ptr to Batch needs the
// complete type.
NodeMergeCursor::NodeMergeCursor(NodeMergeCursor&&) noexcept = default;
NodeMergeCursor& NodeMergeCursor::operator=(NodeMergeCursor&&) noexcept = default;
NodeMergeCursor::~NodeMergeCursor() = default;

StorageResult<NodeMergeCursor> NodeMergeCursor::open(const std::vector<PropertyDef>& properties, SharedBytes bytes) {
    auto reader = nodes::make_file_reader(nodes::open_bytes(bytes), nullptr, 64);
    if (!reader.ok()) return err(wrapped("parquet open: ", reader.status()));
    std::shared_ptr<arrow::Schema> file_schema;
    if (auto st = (*reader)->GetSchema(&file_schema); !st.ok()) return err(wrapped("parquet open: ", st));
    const auto declared = nodes::node_sst_schema(properties);
    // The field counts are compared first, so the loop never indexes past the end of the shorter
    // schema.
    bool same = file_schema->num_fields() == declared->num_fields();
    for (int i = 0; same && i < declared->num_fields(); ++i) {
        same = file_schema->field(i)->name() == declared->field(i)->name() &&
               file_schema->field(i)->type()->Equals(*declared->field(i)->type());
    }
    if (!same)
        return err(StorageError::corrupted(kCompactionInputLabel, "node SST schema does not match the declared node schema"));
    NodeMergeCursor c;
    const int64_t rows = (*reader)->parquet_reader()->metadata()->num_rows();
    // The batch size follows the row count within 1 to 64: 10 rows give 10, 1000 give 64, and an
    // empty table still gives 1.
    c.row_count_ = rows < 0 ? 0 : static_cast<uint64_t>(rows);
    (*reader)->set_batch_size(static_cast<int64_t>(std::max<uint64_t>(1, std::min<uint64_t>(64, c.row_count_))));
    // Every row group is listed in file order, so rows arrive as stored; the merge relies on that
    // order being ascending by node id.
    std::vector<int> groups((*reader)->num_row_groups());
    for (size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<int>(i);
    auto batches = nodes::batch_reader(*reader, groups, nullptr);
    if (!batches.ok()) return err(wrapped("parquet build: ", batches.status()));
    c.reader_ = *batches;
    return c;
}

// Makes row_ of the held batch current, or moves on to the next batch that has rows. The key is
// cleared first, so a read error or the end of the table leaves has_row() false.
StorageResult<void> NodeMergeCursor::position() {
    current_.reset();
    while (true) {
        if (batch_ && row_ < static_cast<uint64_t>(batch_->batch->num_rows())) {
            const auto r = static_cast<int64_t>(row_);
            // The column was bound by type id alone, which says nothing of its width; the copy
            // below needs exactly 16 bytes.
            if (batch_->node_id->byte_width() != 16) return err(StorageError::invariant("node_id row length != 16"));
            NodeId id;
            std::memcpy(id.bytes.data(), batch_->node_id->GetValue(r), 16);
            current_.emplace(id, batch_->lsn->Value(r));
            return {};
        }
        // Reached with no batch or a used-up one: in a batch of 64 rows, advancing from row 63
        // makes row_ 64, so the batch is released and counting restarts at 0.
        batch_.reset();
        row_ = 0;
        std::shared_ptr<arrow::RecordBatch> next;
        if (auto st = reader_->ReadNext(&next); !st.ok()) return err(wrapped("parquet read: ", st));
        if (!next) return {};
        // An empty batch is not the end of the table; stopping here would lose the rows after it.
        if (next->num_rows() == 0) continue;
        auto b = std::make_unique<Batch>();
        b->batch = std::move(next);
        const arrow::RecordBatch& rb = *b->batch;
        using T = arrow::Type;
        if (!(b->node_id = bound<arrow::FixedSizeBinaryArray>(rb, nodes::kNodeIdColumn, T::FIXED_SIZE_BINARY)))
            return err(StorageError::invariant("node_id column missing"));
        if (!(b->tombstone = bound<arrow::BooleanArray>(rb, nodes::kTombstoneColumn, T::BOOL)))
            return err(StorageError::invariant("tombstone column missing"));
        if (!(b->lsn = bound<arrow::UInt64Array>(rb, nodes::kLsnColumn, T::UINT64)))
            return err(StorageError::invariant("lsn column missing"));
        if (!(b->overflow = bound<arrow::StringArray>(rb, nodes::kOverflowColumn, T::STRING)))
            return err(StorageError::invariant("__overflow_json column missing"));
        if (!(b->schema_version = bound<arrow::UInt64Array>(rb, nodes::kSchemaVersionColumn, T::UINT64)))
            return err(StorageError::invariant("__schema_version column missing"));
        // Stored only once all five columns are bound, so other code uses them without null
        // checks. The next pass of the loop takes the key of row 0.
        batch_ = std::move(b);
    }
}

StorageResult<void> NodeMergeCursor::activate() {
    // A repeated call must not reposition the cursor, so it returns at once.
    if (activated_) return {};
    activated_ = true;
    return position();
}

StorageResult<void> NodeMergeCursor::advance() {
    if (!activated_) return err(StorageError::invariant("node merge cursor advanced before activation"));
    ++row_;
    return position();
}

// Builds the record from the declared columns, then the overflow JSON, then the labels, and
// encodes it again as the payload. A tombstone returns early with only its key.
StorageResult<MergedNodeRow> NodeMergeCursor::materialize_row(const std::vector<PropertyDef>& properties) const {
    if (!batch_) return err(StorageError::invariant("node merge cursor materialised past its end"));
    const auto r = static_cast<int64_t>(row_);
    MergedNodeRow out;
    out.node_id = current_->first;
    out.lsn = current_->second;
    // The tombstone flag alone decides, whatever its validity says.
    if (batch_->tombstone->Value(r)) return out;
    const arrow::RecordBatch& rb = *batch_->batch;
    NodeWriteRecord record;
    for (const auto& p : properties) {
        const std::string name = nodes::property_column(p.name);
        auto column = rb.GetColumnByName(name);
        if (!column) return err(StorageError::invariant("missing column " + name));
        auto value = KORVEL_TRY(nodes::column_value_at(*column, r, p.data_type));
        // A property without a value in this row is left out of the map.
        if (value) record.properties.insert_or_assign(p.name, std::move(*value));
    }
    if (batch_->overflow->IsValid(r)) {
        auto overflow = record_json::properties_from_slice(batch_->overflow->GetView(r));
        if (!overflow.ok()) return err(StorageError(std::move(overflow).error()));
        // Overflow entries are applied last and win over a declared column of the same name: 30
        // from the column and 31 from the overflow leave 31.
        for (auto& [k, v] : *overflow) record.properties.insert_or_assign(k, std::move(v));
    }
    record.schema_version = batch_->schema_version->Value(r);
    // Unlike the columns bound per batch, a labels column that is absent or of another type is no
    // error; the record just has no labels.
    if (auto labels = rb.GetColumnByName(std::string(nodes::kLabelsColumn));
        labels && labels->type_id() == arrow::Type::LIST) {
        const auto& list = static_cast<const arrow::ListArray&>(*labels);
        if (list.value_type()->id() == arrow::Type::UINT32 && list.IsValid(r)) {
            const auto& items = static_cast<const arrow::UInt32Array&>(*list.values());
            // Offsets index the child array shared by all rows of the batch: offset 5 and length 3
            // read items 5, 6 and 7. Null items are skipped.
            for (int64_t i = list.value_offset(r); i < list.value_offset(r) + list.value_length(r); ++i)
                if (items.IsValid(i)) record.labels.push_back(items.Value(i));
        }
    }
    record.write_json(json_);
    // The payload gets its own copy because json_ is used again for the next row, while the merge
    // may still hold this one.
    out.payload = std::make_shared<const std::string>(json_);
    out.record = std::move(record);
    return out;
}

}  // namespace korvel::compact
