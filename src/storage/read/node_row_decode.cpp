/*
 * Turns Arrow batches of node rows into node versions, either for one id or for a wanted set. The
 * point path narrows a table to candidate row groups through its metadata, flattens their batches
 * and stops at the first row with the id; the fold path walks all rows and keeps the highest LSN
 * per id in a map the caller owns. Both choose a row by id, LSN and tombstone first and hand only
 * live rows to one shared decoder, so properties, overflow and labels are interpreted the same
 * way. Columns are found by name in each batch, and a structural mismatch comes back as an
 * invariant error.
 */
#include "storage/read/node_row_decode.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstring>

#include "core/record_json.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel::nodes {
namespace {

// Shortens the error construction used throughout; inside these functions the message text is what
// tells the failures apart.
StorageError invariant(std::string m) { return StorageError::invariant(m); }

// The first field of that name, when it has exactly the class asked for.
template <class ArrayT>
const ArrayT* column(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type id) {
    // GetFieldIndex answers -1 both for an absent name and for a repeated one, so a negative
    // result needs the second lookup before the column can be called missing.
    const int i = batch.schema()->GetFieldIndex(std::string(name));
    int found = i;
    if (i < 0) {
        // Duplicate names make GetFieldIndex give up; the first one is the column.
        auto all = batch.schema()->GetAllFieldIndices(std::string(name));
        if (all.empty()) return nullptr;
        found = all.front();
    }
    const auto& c = batch.column(found);
    // A column of another type also gives null, so callers report it as missing. The type test has
    // to come before the static_cast, which checks nothing itself. The returned pointer does not
    // own the array: keep the batch alive while using it.
    return c->type_id() == id ? static_cast<const ArrayT*>(c.get()) : nullptr;
}

const arrow::FixedSizeBinaryArray* id_column(const arrow::RecordBatch& batch) {
    return column<arrow::FixedSizeBinaryArray>(batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY);
}

// Borrowed pointers into one batch, valid no longer than that batch. After leading_columns
// succeeds, none of them is null.
struct Reserved {
    const arrow::FixedSizeBinaryArray* ids = nullptr;
    const arrow::BooleanArray* tombstone = nullptr;
    const arrow::UInt64Array* lsn = nullptr;
};

// Stops at the first column that is absent or of the wrong type, so the error names one column
// even if several are bad.
StorageResult<Reserved> leading_columns(const arrow::RecordBatch& batch) {
    Reserved r;
    r.ids = id_column(batch);
    if (!r.ids) return err(invariant("node_id column missing"));
    r.tombstone = column<arrow::BooleanArray>(batch, kTombstoneColumn, arrow::Type::BOOL);
    if (!r.tombstone) return err(invariant("tombstone column missing"));
    r.lsn = column<arrow::UInt64Array>(batch, kLsnColumn, arrow::Type::UINT64);
    if (!r.lsn) return err(invariant("lsn column missing"));
    return r;
}

// Copies 16 bytes without checking anything: the caller must already have verified that
// byte_width() is 16 and that the row is in range.
NodeId id_at(const arrow::FixedSizeBinaryArray& ids, int64_t row) {
    NodeId id;
    std::memcpy(id.bytes.data(), ids.GetValue(row), 16);
    return id;
}

// Steps shared by both decoders once a live row is chosen: typed columns, overflow, schema
// version, labels.
StorageResult<NodeRecord> decode_live_row(const arrow::RecordBatch& batch, int64_t row, const NodeId& id,
                                          uint64_t lsn, const std::vector<PropertyDef>& declared,
                                          const std::vector<std::string>& dictionary,
                                          std::string_view fallback) {
    NodeRecord rec;
    rec.id = id;
    rec.lsn = lsn;
    // Walks the declared properties, not the batch's columns, so an undeclared column is ignored
    // while a declared one that is absent fails the whole row.
    for (const PropertyDef& p : declared) {
        const std::string name = property_column(p.name);
        auto idx = batch.schema()->GetAllFieldIndices(name);
        if (idx.empty()) return err(invariant("missing column " + name));
        auto v = KORVEL_TRY(column_value_at(*batch.column(idx.front()), row, p.data_type));
        // An empty result leaves the property out of the record rather than storing a null for it.
        if (v) rec.properties.insert_or_assign(p.name, std::move(*v));
    }
    auto* overflow = column<arrow::StringArray>(batch, kOverflowColumn, arrow::Type::STRING);
    if (!overflow) return err(invariant("__overflow_json column missing"));
    // A null overflow cell means there are no extra properties. The column itself must still
    // exist, which is why its absence was rejected above.
    if (overflow->IsValid(row)) {
        auto parsed = record_json::properties_from_slice(overflow->GetView(row));
        if (!parsed) return err(StorageError(std::move(parsed).error()));
        // Must run after the typed columns are filled in: with age 3 in the typed column and age 4
        // in the overflow, the record ends up with 4.
        merge_overflow_properties(std::move(*parsed), rec.properties);
    }
    auto* version = column<arrow::UInt64Array>(batch, kSchemaVersionColumn, arrow::Type::UINT64);
    if (!version) return err(invariant("__schema_version column missing"));
    rec.schema_version = version->Value(row);
    // The fallback label and the dictionary are passed through for row_labels to resolve; this
    // function does not interpret either.
    rec.labels = row_labels(batch, row, std::string(fallback), dictionary);
    return rec;
}

}  // namespace

// Reading version after the std::move is valid because try_emplace leaves its arguments untouched
// when the key exists; emplace would not promise that. Equal LSNs keep the held version: with 7
// held, an incoming 7 is dropped and an incoming 8 replaces it.
void merge_version(NodeVersionMap& versions, const NodeId& id, NodeVersion version) {
    auto [it, inserted] = versions.try_emplace(id, std::move(version));
    if (!inserted && it->second.lsn < version.lsn) it->second = std::move(version);
}

// Takes the overflow map by value so that its values can be moved out. Names found only in the
// overflow are added, and typed values with no overflow namesake stay as they are.
void merge_overflow_properties(PropertyMap overflow, PropertyMap& typed) {
    for (auto& [name, value] : overflow) typed.insert_or_assign(name, std::move(value));
}

// The metadata is loaded once and serves both the row group selection and the read. A selected
// group may still lack the id, since statistics can only rule groups out; decode_node_row then
// settles it by comparing rows.
StorageResult<PointOutcome> find_node_row(const SharedBytes& object,
                                          const std::vector<PropertyDef>& declared, const NodeId& id,
                                          const std::vector<std::string>& dictionary,
                                          std::string_view fallback, const IdBounds* table) {
    const ParquetMetadata metadata = KORVEL_TRY(load_reader_metadata(object));
    const std::vector<int> groups = KORVEL_TRY(row_groups_for_node_ids(*metadata, {id}, table));
    // No candidate group already proves the id absent, so NotFound is returned without decoding a
    // row.
    if (groups.empty()) return PointOutcome{};
    auto read = KORVEL_TRY(read_row_groups_with_metadata(object, metadata, groups));
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (auto& g : read) {
        // Group and batch order is preserved, which matters because the decoder returns the first
        // match.
        for (auto& b : g.batches) batches.push_back(std::move(b));
    }
    return decode_node_row(batches, declared, id, dictionary, fallback);
}

// LSNs are not compared here: if the id occurs twice, the earlier row wins whatever its LSN.
// Tombstone and LSN columns are looked up only in the batch that holds the match, so their absence
// from an earlier batch goes unreported.
StorageResult<PointOutcome> decode_node_row(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                            const std::vector<PropertyDef>& declared, const NodeId& id,
                                            const std::vector<std::string>& dictionary,
                                            std::string_view fallback) {
    for (const auto& batch : batches) {
        auto* ids = id_column(*batch);
        if (!ids) return err(invariant("node_id column missing"));
        for (int64_t row = 0; row < batch->num_rows(); ++row) {
            // Comes before memcmp, which would read past the end of a narrower value. Since it
            // sits in the row loop, a batch with no rows passes whatever its width.
            if (ids->byte_width() != 16) return err(invariant("node_id row length != 16"));
            if (std::memcmp(ids->GetValue(row), id.bytes.data(), 16) != 0) continue;
            auto* tombstone = column<arrow::BooleanArray>(*batch, kTombstoneColumn, arrow::Type::BOOL);
            if (!tombstone) return err(invariant("tombstone column missing"));
            auto* lsn = column<arrow::UInt64Array>(*batch, kLsnColumn, arrow::Type::UINT64);
            if (!lsn) return err(invariant("lsn column missing"));
            // Returns before any property, overflow or label is decoded, so a deleted row does not
            // need those columns to be present.
            if (tombstone->Value(row)) return PointOutcome{PointOutcome::Kind::Tombstone, lsn->Value(row), {}};
            auto rec = KORVEL_TRY(decode_live_row(*batch, row, id, lsn->Value(row), declared, dictionary, fallback));
            // Braced initialisers are evaluated left to right, so rec.lsn is read before rec is
            // moved from.
            return PointOutcome{PointOutcome::Kind::Live, rec.lsn, std::move(rec)};
        }
    }
    return PointOutcome{};
}

// Rows may arrive in any LSN order, and versions may already hold entries from other sources; both
// are settled by the same comparison.
StorageResult<void> decode_node_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                     const std::vector<PropertyDef>& declared,
                                     const std::vector<std::string>& dictionary,
                                     std::string_view fallback, const std::unordered_set<NodeId>& wanted,
                                     NodeVersionMap& versions) {
    for (const auto& batch : batches) {
        const Reserved r = KORVEL_TRY(leading_columns(*batch));
        // Checked up front although only live rows use it: otherwise a malformed batch would pass
        // or fail depending on which ids were wanted.
        if (!column<arrow::StringArray>(*batch, kOverflowColumn, arrow::Type::STRING))
            return err(invariant("__overflow_json column missing"));
        if (!column<arrow::UInt64Array>(*batch, kSchemaVersionColumn, arrow::Type::UINT64))
            return err(invariant("__schema_version column missing"));
        for (int64_t row = 0; row < batch->num_rows(); ++row) {
            if (r.ids->byte_width() != 16) return err(invariant("node_id row length != 16"));
            const NodeId id = id_at(*r.ids, row);
            // An empty wanted set selects no rows at all; it does not mean every id.
            if (wanted.empty() || !wanted.count(id)) continue;
            const uint64_t lsn = r.lsn->Value(row);
            auto held = versions.find(id);
            // Tested before decoding, so a row that would lose costs no property work. A held
            // tombstone counts too: a delete at LSN 9 keeps out a live row at LSN 8 or 9.
            if (held != versions.end() && held->second.lsn >= lsn) continue;
            // A version without a record is a tombstone. It is stored rather than skipped, so that
            // it hides older live rows met later.
            NodeVersion v{lsn, std::nullopt};
            if (!r.tombstone->Value(row))
                v.record = KORVEL_TRY(decode_live_row(*batch, row, id, lsn, declared, dictionary, fallback));
            // Overwrites without comparing again, because the check above has already shown this
            // row to be newer. A failed decode returns before this point and leaves the held
            // version in place.
            versions.insert_or_assign(id, std::move(v));
        }
    }
    return {};
}

// An empty or reversed range returns an empty list before the column is examined, so it succeeds
// even on a column of the wrong type.
StorageResult<std::vector<NodeId>> collect_node_ids(const arrow::Array& column, int64_t first, int64_t end) {
    std::vector<NodeId> out;
    if (first >= end) return out;
    if (column.type_id() != arrow::Type::FIXED_SIZE_BINARY)
        return err(invariant("node_id column missing"));
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(column);
    if (ids.byte_width() != 16) return err(invariant("node_id row length != 16"));
    // The end is exclusive: with 10 rows, [8, 10) is accepted and [8, 11) is an error. Nothing is
    // clamped to fit.
    if (first < 0 || end > ids.length()) return err(invariant("node_id row range out of bounds"));
    out.reserve(static_cast<size_t>(end - first));
    for (int64_t row = first; row < end; ++row) out.push_back(id_at(ids, row));
    return out;
}

}  // namespace korvel::nodes
