// The rows of Client.merge_nodes and Client.merge_edges: all converted from Python before the
// body runs, then staged in list order under one hold of the writer session.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/ingest/writer_session.h"

namespace korvel::py {

// The properties are every entry but "id".
using NodeRow = WriterSession::NodeUpsert;
// The properties are every entry but "src" and "dst".
using EdgeRow = WriterSession::EdgeUpsert;

// Converts every element of the list `rows`, in order. Needs the GIL; false with the exception
// set at the first row that cannot be converted ("row #{} ..." for a malformed row).
bool node_rows_from_list(PyObject* rows, std::vector<NodeRow>& out);
bool edge_rows_from_list(PyObject* rows, std::vector<EdgeRow>& out);

// Stages each row as an upsert of a node with the single label `label`, after the unique checks
// of direct writes and a check that no unique value appears under two ids within the rows.
// Returns the refusal's text, or nothing when every row was staged. Rows before a refused or
// failed one stay staged. The caller holds the writer session.
StorageResult<std::optional<std::string>> stage_node_rows(WriterSession& session,
                                                          const std::string& label,
                                                          std::vector<NodeRow> rows);
// Stages each row as an edge upsert; end nodes are not looked up.
StorageResult<void> stage_edge_rows(WriterSession& session, const std::string& edge_type,
                                    std::vector<EdgeRow> rows);

}  // namespace korvel::py
