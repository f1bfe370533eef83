// The columns of a Parquet load: finding the identifier columns, listing the property columns,
// and turning one row's property cells into a property map. Every failure is an invariant
// StorageError carrying the loader's message.
#pragma once

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"

namespace korvel::parquet_loader {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kSrcColumn = "src";
inline constexpr std::string_view kDstColumn = "dst";
// Identifier cells are NodeIds as raw bytes.
inline constexpr int32_t kIdWidth = 16;

// The index of the first field named `name` (exact, case-sensitive), checked to be
// FixedSizeBinary(16). A later field of the same name is a property column.
StorageResult<int> find_uuid_field(const arrow::Schema& schema, std::string_view name);

struct UuidColumn {
    int index = 0;
    std::shared_ptr<arrow::FixedSizeBinaryArray> array;
};
// find_uuid_field over the batch's schema, and that column of the batch.
StorageResult<UuidColumn> require_uuid_column(const arrow::RecordBatch& batch,
                                              std::string_view name);
// The identifier in row `row` of a column whose cell there is not null.
inline NodeId uuid_at(const arrow::FixedSizeBinaryArray& column, int64_t row) {
    NodeId id;
    std::memcpy(id.bytes.data(), column.GetValue(row), id.bytes.size());
    return id;
}

// The failure of row `row` (counted within its batch) whose identifier is null, in a file of
// `id_columns` identifier columns (1 for nodes, 2 for edges).
StorageError null_identifier(int64_t row, size_t id_columns);

struct PropertyColumn {
    int index = 0;
    std::string name;
};
// Every field except those at `id_indexes`, in schema order. A property column named "lsn" or
// "tombstone" is refused: those names belong to the engine.
StorageResult<std::vector<PropertyColumn>> check_column_name(const arrow::Schema& schema,
                                                             std::span<const int> id_indexes);

// Refuses a property column of Arrow type Null: it can hold no value at all, so the rule that
// null cells never fail would otherwise load it as if it were not there.
StorageResult<void> refuse_null_typed(const arrow::Schema& schema,
                                      std::span<const PropertyColumn> columns);

// Why no non-null cell of `field` can become a value (the load's message for it), or nothing
// when its cells convert. Null cells never fail, so a column of a refused type that holds only
// nulls loads.
std::optional<std::string> refusal(const arrow::Field& field);

// One property column of a batch: its name and its cells.
struct BatchColumn {
    std::string_view name;
    std::shared_ptr<arrow::Array> array;
};
// The property columns of `batch`; the names are those of `columns`, which must outlive them.
std::vector<BatchColumn> batch_columns(const arrow::RecordBatch& batch,
                                       std::span<const PropertyColumn> columns);

// The properties of row `row`, ordered by name: null cells are left out, the others converted
// by their column's type; the first cell that cannot be converted fails. Two columns of one
// name leave the later one's value.
StorageResult<PropertyMap> column_value(std::span<const BatchColumn> columns, int64_t row);

}  // namespace korvel::parquet_loader
