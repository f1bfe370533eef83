/*
 * Translates between Parquet leaf indices and top-level column indices, and between cached
 * per-column arrays and Arrow record batches. A read's leaves become columns, which are checked
 * against a cached entry. Columns the entry lacks turn back into leaves to decode, in batches
 * sized like the entry's, and the result is combined with the old arrays into a new entry. Arrays
 * are shared by pointer throughout, and an entry passed in is left unmodified.
 */
#include "storage/read/decoded_columns.h"

#include <arrow/array.h>
#include <arrow/type.h>
#include <parquet/schema.h>

#include <algorithm>

namespace korvel::node_tables {

namespace {

// A nested column has several leaves under one root. In a table with a flat column followed by a
// struct of two fields, leaves 1 and 2 both give column 1.
int root_of(const parquet::SchemaDescriptor& schema, int leaf) {
    return schema.group_node()->FieldIndex(*schema.GetColumnRoot(leaf));
}

}  // namespace

std::vector<int> columns_of_leaves(const parquet::SchemaDescriptor& schema, const std::optional<std::vector<int>>& leaves) {
    std::vector<int> out;
    if (!leaves) {
        for (int i = 0; i < schema.group_node()->field_count(); ++i) out.push_back(i);
        return out;
    }
    for (int leaf : *leaves) out.push_back(root_of(schema, leaf));
    // Leaves of one struct repeat their root, and unique removes neighbours, so the sort must come
    // first: roots 1, 1, 0 become 0, 1.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<int> leaves_of_columns(const parquet::SchemaDescriptor& schema, const std::vector<int>& columns) {
    std::vector<int> out;
    // The binary search needs columns in ascending order, as columns_of_leaves returns them; an
    // unsorted list would silently lose leaves.
    for (int i = 0; i < schema.num_columns(); ++i)
        if (std::binary_search(columns.begin(), columns.end(), root_of(schema, i))) out.push_back(i);
    return out;
}

bool holds_columns(const arrow::Schema& schema, const DecodedRowGroup& entry, const std::vector<int>& columns) {
    const auto fields = static_cast<size_t>(schema.num_fields());
    for (const auto& batch : entry.batches) {
        if (batch.size() != fields) return false;
        // -1 means that no length has been seen in this batch yet. Only the requested slots are
        // compared, so a null in another slot does not disqualify the entry.
        int64_t rows = -1;
        for (int c : columns) {
            const auto& array = batch[static_cast<size_t>(c)];
            if (!array || !array->type()->Equals(schema.field(c)->type())) return false;
            if (rows >= 0 && array->length() != rows) return false;
            rows = array->length();
        }
    }
    return true;
}

std::vector<std::shared_ptr<arrow::RecordBatch>> batches_of(const arrow::Schema& schema, const DecodedRowGroup& entry,
                                                           const std::vector<int>& columns) {
    arrow::FieldVector fields;
    for (int c : columns) fields.push_back(schema.field(c));
    auto projected = arrow::schema(std::move(fields), schema.metadata());
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    out.reserve(entry.batches.size());
    for (const auto& batch : entry.batches) {
        arrow::ArrayVector arrays;
        for (int c : columns) arrays.push_back(batch[static_cast<size_t>(c)]);
        // The length has to be read before the arrays are moved into the batch.
        const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
        out.push_back(arrow::RecordBatch::Make(projected, rows, std::move(arrays)));
    }
    return out;
}

int64_t batch_rows_of(const DecodedRowGroup* entry, int64_t fallback) {
    if (!entry || entry->batches.empty()) return fallback;
    // Null slots say nothing about the length, and a length of 0 could not serve as a batch size,
    // so both are passed over.
    for (const auto& array : entry->batches.front())
        if (array && array->length() > 0) return array->length();
    return fallback;
}

std::shared_ptr<const DecodedRowGroup> merged(const arrow::Schema& schema, const DecodedRowGroup* entry,
                                              const std::vector<std::shared_ptr<arrow::RecordBatch>>& decoded) {
    const auto fields = static_cast<size_t>(schema.num_fields());
    auto out = std::make_shared<DecodedRowGroup>();
    if (entry && !entry->batches.empty()) {
        // Batches are paired by position, so a different count cannot be lined up. Otherwise the
        // copy duplicates the array pointers, and readers still holding the old entry do not see
        // the new slots.
        if (entry->batches.size() != decoded.size()) return nullptr;
        *out = *entry;
    } else {
        out->batches.assign(decoded.size(), std::vector<std::shared_ptr<arrow::Array>>(fields));
    }
    for (size_t b = 0; b < decoded.size(); ++b) {
        auto& slots = out->batches[b];
        if (slots.size() != fields) return nullptr;
        // Every column present in the batch must have the batch's length.
        int64_t rows = decoded[b]->num_rows();
        for (const auto& array : slots)
            if (array && array->length() != rows) return nullptr;
        for (int i = 0; i < decoded[b]->num_columns(); ++i) {
            // A name the table lacks gives no index and a repeated name gives several; both end in
            // null.
            const auto at = schema.GetAllFieldIndices(decoded[b]->schema()->field(i)->name());
            if (at.size() != 1) return nullptr;
            auto& slot = slots[static_cast<size_t>(at.front())];
            const auto& array = decoded[b]->column(i);
            if (array->length() != rows || !array->type()->Equals(schema.field(at.front())->type())) return nullptr;
            slot = array;
        }
    }
    return out;
}

}  // namespace korvel::node_tables
