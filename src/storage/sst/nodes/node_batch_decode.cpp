/*
 * Turns Arrow record batches of a node table into ProjectedNodeRow values. visit_projected_batches
 * pulls batches from a reader and hands them to a sink; ProjectedRowSink passes them on to
 * decode_node_batch, which appends to the sink's row vector. Each row goes through its filters in
 * a fixed order: tombstone, label, typed columns, overflow object, predicates, then the trim to
 * the kept names. The row vector lives across batches, so the limit counts the whole visit and not
 * one batch. Failures come back as StorageError results, and rows appended before a failure stay
 * in the vector.
 */
#include "storage/sst/nodes/node_batch_decode.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstring>
#include <limits>

#include "core/json/json_reader.h"
#include "core/query_deadline.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

using K = DataType::Kind;

// Compares against the room left instead of adding first, since an unsigned sum would wrap. With b
// = 3 and a = max - 1, a is above max - 3, so the result is pinned at max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The checked downcast: the type id must match exactly, so a LARGE_STRING array asked for as
// STRING gives null and not a misread buffer. Callers must test the result.
template <class ArrayT>
const ArrayT* as(const arrow::Array& a, arrow::Type::type id) {
    return a.type_id() == id ? static_cast<const ArrayT*>(&a) : nullptr;
}

StorageError expected(const char* what) { return StorageError::invariant(std::string("expected ") + what); }

// Parses an overflow object of tagged values into `out`; with `only`, just those names.
StorageResult<void> merge_overflow(std::string_view text, const std::set<std::string>* only, PropertyMap& out) {
    // Entries replace what `out` already holds under the same name, so a name found both in a
    // typed column and in the overflow ends with the overflow's value. On a parse error the
    // entries merged so far remain in `out`; decode_node_batch then drops the unfinished row.
    json::Reader r(text);
    auto begun = r.begin_object("a map");
    if (!begun) return err(StorageError(std::move(begun).error()));
    while (true) {
        auto key = r.next_key();
        if (!key) return err(StorageError(std::move(key).error()));
        if (!*key) break;
        // An unwanted value still has to be consumed, or the next next_key call would start in the
        // middle of it.
        if (only && !only->count(**key)) {
            auto skipped = r.skip_value();
            if (!skipped) return err(StorageError(std::move(skipped).error()));
            continue;
        }
        auto v = Value::deserialize(r);
        if (!v) return err(StorageError(std::move(v).error()));
        out.insert_or_assign(std::move(**key), std::move(*v));
    }
    auto done = r.finish();
    if (!done) return err(StorageError(std::move(done).error()));
    return {};
}

}  // namespace

namespace nodes {

// Works on one row of a possibly sliced batch. The set drops repeated labels: with the dictionary
// {"A", "B"}, the ids 1, 7, 1 give just {"B"}, because 7 lies beyond the dictionary.
std::set<std::string> row_labels(const arrow::RecordBatch& batch, int64_t row, const std::string& table_label,
                                 const std::vector<std::string>& dictionary) {
    std::set<std::string> out;
    auto col = batch.GetColumnByName(std::string(kLabelsColumn));
    auto* list = col ? as<arrow::ListArray>(*col, arrow::Type::LIST) : nullptr;
    // Rows without usable label ids carry the table's label alone (when it has one).
    if (list && list->value_type()->id() == arrow::Type::UINT32 && !list->IsNull(row)) {
        auto& ids = static_cast<const arrow::UInt32Array&>(*list->values());
        // value_offset already includes the slice offset of the list array, while values() is the
        // whole child array, so `i` indexes the child directly.
        for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
            if (ids.IsNull(i)) continue;
            uint32_t id = ids.Value(i);
            if (id < dictionary.size()) out.insert(dictionary[id]);
        }
    }
    // Also reached when a row has ids but none of them resolves, so such a row can still match a
    // filter on the table's label.
    if (out.empty() && !table_label.empty()) out.insert(table_label);
    return out;
}

// Dispatches on the declared type, not the array's, and refuses a non-null cell whose array class
// differs. Narrow types widen on the way out: Int32 becomes an i64 value and Float32 an f64 one,
// so callers see one integer and one floating form.
StorageResult<std::optional<Value>> column_value_at(const arrow::Array& a, int64_t row, const DataType& type) {
    if (row < 0 || row >= a.length()) return err(StorageError::invariant("property row out of range"));
    // A null cell is absent whatever the column's class.
    if (a.IsNull(row)) return std::optional<Value>();
    switch (type.kind) {
        case K::Bool: {
            auto* c = as<arrow::BooleanArray>(a, arrow::Type::BOOL);
            if (!c) return err(expected("BooleanArray"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::boolean(c->Value(row)));
        }
        case K::Int32: {
            auto* c = as<arrow::Int32Array>(a, arrow::Type::INT32);
            if (!c) return err(expected("Int32Array"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::i64(c->Value(row)));
        }
        case K::Int64: {
            auto* c = as<arrow::Int64Array>(a, arrow::Type::INT64);
            if (!c) return err(expected("Int64Array"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::i64(c->Value(row)));
        }
        case K::Float32: {
            auto* c = as<arrow::FloatArray>(a, arrow::Type::FLOAT);
            if (!c) return err(expected("Float32Array"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::f64(c->Value(row)));
        }
        case K::Float64: {
            auto* c = as<arrow::DoubleArray>(a, arrow::Type::DOUBLE);
            if (!c) return err(expected("Float64Array"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::f64(c->Value(row)));
        }
        // Both kinds are stored as STRING. Utf8 returns the text as it stands, while Json parses
        // it as one serialized Value and fails the read if the text does not parse.
        case K::Utf8:
        case K::Json: {
            auto* c = as<arrow::StringArray>(a, arrow::Type::STRING);
            if (!c) return err(expected(type.kind == K::Utf8 ? "StringArray" : "StringArray for Json"));
            if (c->IsNull(row)) return std::optional<Value>();
            if (type.kind == K::Utf8) return std::optional<Value>(Value::str(std::string(c->GetView(row))));
            json::Reader r(c->GetView(row));
            auto v = Value::deserialize(r);
            if (!v) return err(StorageError(std::move(v).error()));
            auto done = r.finish();
            if (!done) return err(StorageError(std::move(done).error()));
            return std::optional<Value>(std::move(*v));
        }
        case K::LargeUtf8: {
            auto* c = as<arrow::LargeStringArray>(a, arrow::Type::LARGE_STRING);
            if (!c) return err(expected("LargeStringArray"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::str(std::string(c->GetView(row))));
        }
        case K::Binary: {
            auto* c = as<arrow::BinaryArray>(a, arrow::Type::BINARY);
            if (!c) return err(expected("BinaryArray"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::bytes(std::string(c->GetView(row))));
        }
        case K::Date32: {
            auto* c = as<arrow::Date32Array>(a, arrow::Type::DATE32);
            if (!c) return err(expected("Date32Array"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::date(c->Value(row)));
        }
        case K::TimestampMicrosUtc: {
            auto* c = as<arrow::TimestampArray>(a, arrow::Type::TIMESTAMP);
            if (!c) return err(expected("TimestampMicrosecondArray"));
            if (c->IsNull(row)) return std::optional<Value>();
            return std::optional<Value>(Value::date_time(c->Value(row)));
        }
        case K::FloatVector: {
            auto* c = as<arrow::FixedSizeListArray>(a, arrow::Type::FIXED_SIZE_LIST);
            if (!c) return err(expected("FixedSizeListArray"));
            if (c->value_type()->id() != arrow::Type::FLOAT) return err(expected("inner Float32Array"));
            // The list size is fixed for the whole column, so a mismatch with the declared
            // dimension means the file and the schema disagree.
            const int64_t len = c->value_length(row);
            if (len != int64_t{type.dim})
                return err(StorageError::invariant("FloatVector dim mismatch: expected " + std::to_string(type.dim) +
                                                   ", got " + std::to_string(len)));
            auto& items = static_cast<const arrow::FloatArray&>(*c->values());
            // The offset counts floats in the child array. With dim 4, row 3 of an unsliced column
            // starts at 12 and reads items 12 to 15; the check below keeps that range inside the
            // child.
            int64_t start = c->value_offset(row);
            if (start < 0 || start + len > items.length())
                return err(StorageError::invariant("float vector values out of range"));
            std::vector<float> v(type.dim);
            for (uint32_t i = 0; i < type.dim; ++i) v[i] = items.Value(start + i);
            return std::optional<Value>(Value::vec(std::move(v)));
        }
        case K::Int8Vector: {
            auto* c = as<arrow::FixedSizeBinaryArray>(a, arrow::Type::FIXED_SIZE_BINARY);
            if (!c) return err(expected("FixedSizeBinaryArray"));
            // A cell is a 4-byte float scale followed by one signed byte per dimension, the layout
            // append_int8_vector writes: dim 8 needs a width of 12. The sum is done in 64 bits so
            // that a very large dim cannot wrap to a small width.
            if (static_cast<uint64_t>(c->byte_width()) != uint64_t{type.dim} + 4)
                return err(StorageError::invariant("Int8Vector byte width mismatch: expected " +
                                                   std::to_string(uint64_t{type.dim} + 4) + ", got " +
                                                   std::to_string(c->byte_width())));
            if (c->IsNull(row)) return std::optional<Value>();
            const uint8_t* p = c->GetValue(row);
            float scale;
            // Copied rather than read through a float pointer, because the cell's bytes need not
            // be aligned for a float.
            std::memcpy(&scale, p, 4);
            std::vector<int8_t> codes(type.dim);
            // With dim 0 the vector's data() may be null, which memcpy must not be given even for
            // zero bytes.
            if (type.dim > 0) std::memcpy(codes.data(), p + 4, type.dim);
            return std::optional<Value>(Value::vec_i8(std::move(codes), scale));
        }
    }
    // Reached only when `kind` holds a value that none of the cases names.
    return err(StorageError::invariant("unknown declared type"));
}

StorageResult<uint64_t> decode_node_batch(const arrow::RecordBatch& batch, const NodeBatchScan& scan,
                                          std::vector<ProjectedNodeRow>& out) {
    // Finds a column by name and exact type, giving null for either mismatch, which is what makes
    // the static casts below valid. The raw pointer outlives the local shared pointer, so it
    // relies on the batch keeping its columns alive during decoding.
    auto fixed = [&](std::string_view name, arrow::Type::type id) -> const arrow::Array* {
        auto c = batch.GetColumnByName(std::string(name));
        return c && c->type_id() == id ? c.get() : nullptr;
    };
    auto* ids = static_cast<const arrow::FixedSizeBinaryArray*>(fixed(kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY));
    if (!ids) return err(StorageError::invariant("node_id column missing"));
    auto* tomb = static_cast<const arrow::BooleanArray*>(fixed(kTombstoneColumn, arrow::Type::BOOL));
    if (!tomb) return err(StorageError::invariant("tombstone column missing"));
    auto* lsn = static_cast<const arrow::UInt64Array*>(fixed(kLsnColumn, arrow::Type::UINT64));
    if (!lsn) return err(StorageError::invariant("lsn column missing"));
    auto* ver = static_cast<const arrow::UInt64Array*>(fixed(kSchemaVersionColumn, arrow::Type::UINT64));
    if (!ver) return err(StorageError::invariant("__schema_version column missing"));
    // Unlike the four columns above, this one may be missing: a null here just turns off the
    // overflow step.
    auto* overflow = static_cast<const arrow::StringArray*>(fixed(kOverflowColumn, arrow::Type::STRING));

    std::optional<std::set<std::string>> projection;
    if (scan.projection) projection.emplace(scan.projection->begin(), scan.projection->end());
    // The typed columns wanted, looked up once per batch.
    std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed;
    for (const PropertyDef& p : scan.properties) {
        if (projection && !projection->count(p.name)) continue;
        // A declared property without a column is no error. It stays absent from the rows unless
        // the overflow object carries it.
        auto c = batch.GetColumnByName(property_column(p.name));
        if (c) typed.emplace_back(&p, c.get());
    }
    // An empty projection wants no properties at all, so parsing the overflow text would be wasted
    // work.
    const bool read_overflow = overflow && (!projection || !projection->empty());

    uint64_t examined = 0;
    // `out` may already hold rows of earlier batches, and they count towards the limit. With a
    // limit of 10 and 8 rows held, this batch adds at most 2.
    for (int64_t row = 0; row < batch.num_rows() && out.size() < scan.limit; ++row) {
        // Counted before any filter, so tombstones and rejected rows are included.
        examined = saturating_add(examined, 1);
        if (tomb->IsValid(row) && tomb->Value(row)) continue;
        std::set<std::string> labels = row_labels(batch, row, scan.table_label, scan.label_dictionary);
        // Tested before any property is decoded, so a row with the wrong label costs no value
        // parsing.
        if (scan.label_filter && !labels.count(*scan.label_filter)) continue;
        if (ids->byte_width() != 16) return err(StorageError::invariant("node_id row length != 16"));
        ProjectedNodeRow r;
        std::memcpy(r.node_id.bytes.data(), ids->GetValue(row), 16);
        for (const auto& [def, column] : typed) {
            auto v = column_value_at(*column, row, def->data_type);
            if (!v) return err(std::move(v).error());
            // A null cell leaves the name out of the map instead of storing a null value.
            if (*v) r.properties.insert_or_assign(def->name, std::move(**v));
        }
        if (read_overflow && overflow->IsValid(row)) {
            auto merged = merge_overflow(overflow->GetView(row), projection ? &*projection : nullptr, r.properties);
            if (!merged) return err(std::move(merged).error());
        }
        r.lsn = lsn->Value(row);
        r.schema_version = ver->Value(row);
        // Predicates see only projected names, so a property they test must be in the projection
        // even if the caller does not want it back. To filter on `age` and return `name`, project
        // both and keep just `name`; that is why the trim to `keep` comes after this line.
        if (!predicates::row_matches(r.properties, scan.predicates)) continue;
        if (scan.keep)
            for (auto it = r.properties.begin(); it != r.properties.end();)
                it = scan.keep->count(it->first) ? std::next(it) : r.properties.erase(it);
        r.labels = std::move(labels);
        out.push_back(std::move(r));
    }
    return examined;
}

StorageResult<VisitTotals> visit_projected_batches(arrow::RecordBatchReader& reader, NodeBatchSink& sink) {
    VisitTotals totals;
    while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        arrow::Status st = reader.ReadNext(&batch);
        if (!st.ok()) return err(StorageError::invariant("parquet limited read: " + st.ToString()));
        if (!batch) return totals;
        // Passes the count from before this batch, which is the position of its first row within
        // the visit.
        auto examined = sink.decode(*batch, totals.rows_read);
        if (!examined) return err(std::move(examined).error());
        // Counts the whole batch even when the sink filled up part way: 1000 rows read with the
        // limit met at the 10th add 1000 here and 10 to rows_examined.
        totals.rows_read = saturating_add(totals.rows_read, static_cast<uint64_t>(batch->num_rows()));
        totals.rows_examined = saturating_add(totals.rows_examined, *examined);
        // Checked before the deadline, so a visit that has all its rows succeeds even if time ran
        // out during the last batch. It also comes after the first decode, so a limit of 0 still
        // reads one batch.
        if (sink.full()) return totals;
        auto in_time = query_deadline::check();
        if (!in_time) return err(std::move(in_time).error());
    }
}

}  // namespace nodes

// The earlier-row count is unused, since the properties come from the batch's own columns.
StorageResult<uint64_t> ProjectedRowSink::decode(const arrow::RecordBatch& batch, uint64_t) {
    return nodes::decode_node_batch(batch, scan_, rows);
}

}  // namespace korvel
