// Node records as an Arrow table, column by column: "id", "label", "labels", "lsn",
// "schema_version", then one column per property name (byte order). Scalar property columns
// are built directly; a column holding lists, maps or vectors, or a mix of kinds, goes through
// the query result rows so that its type and errors are those of any other result.
#pragma once

#include <arrow/result.h>
#include <arrow/table.h>

#include <memory>
#include <vector>

#include "storage/read/node_record.h"

namespace korvel::py {

arrow::Result<std::shared_ptr<arrow::Table>> nodes_to_table(const std::vector<NodeRecord>& nodes);

}  // namespace korvel::py
