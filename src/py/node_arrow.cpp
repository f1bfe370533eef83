/*
 * Turns node records into an Arrow table with one row per node: five fixed columns, then one
 * column per property name found on the nodes. A single pass appends the fixed values and collects
 * pointers to the property values. Each property column is then typed from its cells, going
 * through a typed builder when they share one scalar kind and through the query result conversion
 * otherwise. Cells and column names borrow from the input nodes, which must stay unchanged until
 * the table is built.
 */
#include "py/node_arrow.h"

#include <arrow/array/concatenate.h>
#include <arrow/builder.h>

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "query/exec/arrow_rows.h"

namespace korvel::py {
namespace {

using K = Value::Kind;

// One property column: the value of each node (null where it has none).
using Cells = std::vector<const Value*>;

// The one scalar kind a column holds (Null when it holds nothing), or none for anything the
// direct builders do not take.
std::optional<K> column_kind(const Cells& cells) {
    // Null means no value has been seen yet, so the first real value sets the kind and later ones
    // must equal it. Cells null, I64, I64 give I64; I64 followed by F64 gives none, since numbers
    // are not widened here.
    K kind = K::Null;
    for (const Value* v : cells) {
        if (v == nullptr || v->kind() == K::Null) continue;
        const K k = v->kind();
        switch (k) {
            case K::Bool: case K::I64: case K::F64: case K::Str: case K::Bytes: case K::Date: case K::DateTime:
                break;
            default:
                // One value outside the listed kinds sends the whole column to `general_column`.
                return std::nullopt;
        }
        if (kind != K::Null && kind != k) return std::nullopt;
        kind = k;
    }
    return kind;
}

// `append` sees only cells that hold a value, so the callers' lambdas need no null check of their
// own. A missing cell and a stored null both become an Arrow null, keeping the array as long as
// `cells`.
template <class Builder, class Append>
arrow::Result<std::shared_ptr<arrow::Array>> build(const Cells& cells, Builder builder, Append append) {
    ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(cells.size())));
    for (const Value* v : cells) {
        if (v == nullptr || v->kind() == K::Null) {
            ARROW_RETURN_NOT_OK(builder.AppendNull());
        } else {
            ARROW_RETURN_NOT_OK(append(builder, *v));
        }
    }
    return builder.Finish();
}

// `kind` must be what `column_kind` returned for these same cells: the lambdas dereference
// `get_if` unchecked, and a value of another kind would give a null pointer.
arrow::Result<std::shared_ptr<arrow::Array>> property_column(const Cells& cells, K kind) {
    switch (kind) {
        case K::Null: {
            arrow::NullBuilder b;
            ARROW_RETURN_NOT_OK(b.AppendNulls(static_cast<int64_t>(cells.size())));
            return b.Finish();
        }
        case K::Bool:
            return build(cells, arrow::BooleanBuilder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<bool>()); });
        case K::I64:
            return build(cells, arrow::Int64Builder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<int64_t>()); });
        case K::F64:
            return build(cells, arrow::DoubleBuilder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<double>()); });
        case K::Str:
            return build(cells, arrow::StringBuilder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<std::string>()); });
        case K::Bytes:
            return build(cells, arrow::BinaryBuilder(),
                         [](auto& b, const Value& v) { return b.Append(v.get_if<ByteString>()->bytes); });
        case K::Date:
            return build(cells, arrow::Date32Builder(),
                         [](auto& b, const Value& v) { return b.Append(v.get_if<DateDays>()->days); });
        case K::DateTime:
            return build(cells,
                         arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                                 arrow::default_memory_pool()),
                         [](auto& b, const Value& v) { return b.Append(v.get_if<DateTimeMicros>()->micros); });
        default:
            return arrow::Status::Invalid("no direct column for this kind");
    }
}

// A column of other values, built as the query results build theirs.
arrow::Result<std::shared_ptr<arrow::Array>> general_column(const Cells& cells, const std::string& name) {
    std::vector<Row> rows(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        // A missing cell leaves its row without the name, while a stored null is passed on as a
        // value.
        if (cells[i]) rows[i].emplace(name, RuntimeValue::from_value(*cells[i]));
    }
    ARROW_ASSIGN_OR_RAISE(auto table, arrow_rows::rows_to_table({name}, rows));
    const auto& column = table->column(0);
    // Table columns are chunked, but the caller needs one array per column; a lone chunk is passed
    // on without copying.
    if (column->num_chunks() == 1) return column->chunk(0);
    return arrow::Concatenate(column->chunks());
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::Table>> nodes_to_table(const std::vector<NodeRecord>& nodes) {
    const int64_t count = static_cast<int64_t>(nodes.size());
    arrow::StringBuilder ids, first;
    auto label_values = std::make_shared<arrow::StringBuilder>();
    arrow::ListBuilder labels(arrow::default_memory_pool(), label_values);
    arrow::Int64Builder lsns, versions;
    ARROW_RETURN_NOT_OK(ids.Reserve(count));
    // Reserves the character data, separately from the slots above: 36 bytes is the length of a
    // hyphenated UUID, so 1000 nodes take 36000 bytes.
    ARROW_RETURN_NOT_OK(ids.ReserveData(36 * count));
    ARROW_RETURN_NOT_OK(first.Reserve(count));
    ARROW_RETURN_NOT_OK(lsns.Reserve(count));
    ARROW_RETURN_NOT_OK(versions.Reserve(count));
    // Each property name's column of cells, filled in one pass over the nodes.
    std::unordered_map<std::string_view, size_t> column_of;
    std::vector<Cells> columns;
    for (size_t row = 0; row < nodes.size(); ++row) {
        const NodeRecord& n = nodes[row];
        ARROW_RETURN_NOT_OK(ids.Append(n.id.to_string()));
        ARROW_RETURN_NOT_OK(first.Append(n.labels.empty() ? std::string() : *n.labels.begin()));
        // Opens this node's list, so it must come before its labels are appended. A node without
        // labels gets an empty list here, not a null, and an empty string in `label`.
        ARROW_RETURN_NOT_OK(labels.Append());
        for (const auto& l : n.labels) ARROW_RETURN_NOT_OK(label_values->Append(l));
        ARROW_RETURN_NOT_OK(lsns.Append(static_cast<int64_t>(n.lsn)));
        ARROW_RETURN_NOT_OK(versions.Append(static_cast<int64_t>(n.schema_version)));
        for (const auto& [name, value] : n.properties) {
            // A new name takes the next column index, and its column starts with a null for every
            // node. If "age" first appears on the last of three nodes, its cells are null, null,
            // value.
            auto [it, fresh] = column_of.try_emplace(name, columns.size());
            if (fresh) columns.emplace_back(nodes.size(), nullptr);
            columns[it->second][row] = &value;
        }
    }
    // Sorted by name, so the column order does not depend on hashing or on which node came first.
    std::map<std::string_view, size_t> names(column_of.begin(), column_of.end());
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    auto add = [&](const std::string& name, arrow::Result<std::shared_ptr<arrow::Array>> a) -> arrow::Status {
        ARROW_ASSIGN_OR_RAISE(auto array, std::move(a));
        // The field takes its type from the finished array, so schema and data cannot disagree.
        fields.push_back(arrow::field(name, array->type()));
        arrays.push_back(std::move(array));
        return arrow::Status::OK();
    };
    // No rows: every column is built from nothing, as pyarrow types an empty list.
    auto finish = [&](auto& b) -> arrow::Result<std::shared_ptr<arrow::Array>> {
        if (count == 0) return arrow::MakeArrayOfNull(arrow::null(), 0);
        return b.Finish();
    };
    ARROW_RETURN_NOT_OK(add("id", finish(ids)));
    ARROW_RETURN_NOT_OK(add("label", finish(first)));
    ARROW_RETURN_NOT_OK(add("labels", finish(labels)));
    ARROW_RETURN_NOT_OK(add("lsn", finish(lsns)));
    ARROW_RETURN_NOT_OK(add("schema_version", finish(versions)));
    for (const auto& [view, index] : names) {
        const std::string name(view);
        const Cells& cells = columns[index];
        auto kind = column_kind(cells);
        // This tests whether a kind was returned, not which one: a column of nothing but nulls has
        // kind Null and still goes to `property_column`.
        ARROW_RETURN_NOT_OK(add(name, kind ? property_column(cells, *kind) : general_column(cells, name)));
    }
    return arrow::Table::Make(arrow::schema(fields), arrays, count);
}

}  // namespace korvel::py
