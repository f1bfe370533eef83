// Node records as an Arrow table, column by column: "id", "label", "labels", "lsn",
// "schema_version", then one column per property name (byte order of the names), each named
// property_column_name of its property. Scalar property columns
// are built directly; a column holding lists, maps or vectors, or a mix of kinds, goes through
// the query result rows so that its type and errors are those of any other result.
#pragma once

#include <arrow/result.h>
#include <arrow/table.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime/read_context.h"
#include "storage/read/node_column_scan.h"
#include "storage/read/node_record.h"

namespace korvel::arrow_rows {

// The node's own columns, first in every table.
inline constexpr std::string_view kFixedColumns[] = {"id", "label", "labels", "lsn", "schema_version"};

// The column of a property: its name, except that a name of a fixed column or one starting with
// "prop_" gets the prefix "prop_" (property "id" is column "prop_id", "prop_x" is "prop_prop_x"),
// so a property never hides a fixed column and no two properties share a column.
std::string property_column_name(std::string_view property);

arrow::Result<std::shared_ptr<arrow::Table>> nodes_to_table(const std::vector<NodeRecord>& nodes);

// The same table from a column scan, in two steps: table rows go from their Arrow columns (and
// overflow JSON) into per-run columns, runs built in parallel (a stored value that does not
// decode fails as the row decoders fail); then the runs become the table, failing as
// nodes_to_table fails. Both steps fan out on the read's runtime.
struct NodeColumnRuns;
StorageResult<std::shared_ptr<NodeColumnRuns>> node_column_runs(const NodeColumnScan& scan,
                                                                 const ReadContext& ctx);
arrow::Result<std::shared_ptr<arrow::Table>> node_runs_to_table(NodeColumnRuns& decoded);

// The same runs with row groups built on the scan's decoding threads: the scan is given sink()
// and finish() takes its answer (the runs of row groups it names by piece, its other rows built
// here). A builder serves one scan.
class NodeRunBuilder {
public:
    NodeRunBuilder();
    const NodeColumnPartSink& sink() const { return sink_; }
    StorageResult<std::shared_ptr<NodeColumnRuns>> finish(const NodeColumnScan& scan, const ReadContext& ctx);

private:
    struct Parts;
    std::shared_ptr<Parts> parts_;
    NodeColumnPartSink sink_;
};

}  // namespace korvel::arrow_rows
