// Query result rows as an Arrow table, built column by column without any Python object, and
// handed to other Arrow libraries through the Arrow C stream interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <arrow/c/abi.h>
#include <arrow/result.h>
#include <arrow/table.h>

#include "query/exec/row.h"

namespace korvel::arrow_rows {

// One column per name, in the given order; a row without a binding of that name gives a null
// cell, bindings no column names are left out. With no columns the table has no rows.
//
// Column types follow the values: integers int64, floats float64 (a column mixing integers
// and floats is float64), booleans bool, strings utf8, byte strings binary (a column mixing
// strings and byte strings is binary), dates date32, date-times timestamp[us, tz=UTC], lists,
// paths and vectors list<...>, maps, nodes and relationships structs whose fields are the union
// of their keys in first-seen order; an all-null or empty column is of the null type.
// Node structs hold "_kind" ("node"), "id", "label", "labels", "properties"; relationship
// structs "_kind" ("rel"), "edge_type", "src", "dst", "properties".
// Any other mix of kinds in one column (or one list or field) fails naming the column, with
// the status class (TypeError or Invalid) that pyarrow.array gives the same Python values.
// An integer beyond +-2^53 in a float64 column is Invalid rather than rounded.
arrow::Result<std::shared_ptr<arrow::Table>> rows_to_table(const std::vector<std::string>& columns,
                                                           const std::vector<Row>& rows);

// Exports the table as a C stream of record batches. On success `out` owns the stream and the
// receiver must call its release callback.
arrow::Status export_stream(std::shared_ptr<arrow::Table> table, ArrowArrayStream* out);

}  // namespace korvel::arrow_rows
