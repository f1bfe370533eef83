// The column layout of a Nodes SST, the one definition every writer and reader of node tables
// uses: node_id, tombstone, lsn, __labels, one "prop_{name}" column per declared property in
// declared order, __overflow_json and __schema_version.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/manifest/schema.h"

namespace korvel::nodes {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyPrefix = "prop_";
// Columns before the first property column and after the last.
inline constexpr int kLeadingColumns = 4;
inline constexpr int kTrailingColumns = 2;

// "prop_" + name.
std::string property_column(std::string_view property);

// The Arrow type of a declared property's column.
std::shared_ptr<arrow::DataType> property_arrow_type(const DataType& type);

// The schema of a Nodes SST for these declared properties; no field or schema metadata.
std::shared_ptr<arrow::Schema> node_sst_schema(const std::vector<PropertyDef>& properties);

// The first four bytes in lower-case hex followed by U+2026, for messages.
std::string short_node_id(std::string_view id16);

// How a stored table's schema relates to the current declaration. Tables written before a
// property was declared hold a leading run of the declared property columns; the properties
// declared after them live in that table's overflow column.
struct SchemaMatch {
    bool ok = false;
    std::string detail;  // the failed check, when not ok
};
// Compares `file` with the schema of `properties` by column name and Arrow type (nullability and
// metadata ignored). Accepts an equal column list, or one whose property columns are a leading
// run of the declared ones. Otherwise names the first difference with the texts
// "node SST has {} columns, expected {}" or "node SST column mismatch: got {}, want {}".
SchemaMatch match_node_sst_schema(const arrow::Schema& file,
                                  const std::vector<PropertyDef>& properties);

// "parquet write: {}"
StorageError parquet_write_error(std::string_view text);

}  // namespace korvel::nodes
