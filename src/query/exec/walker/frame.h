// What every operator of the walker shares: the borrowed arguments of one execution, and the
// resolutions of counts, ranges and node identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/paced_check.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/exec/walker/exec_context.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

using Rows = std::vector<Row>;
using RowsResult = ExecResult<Rows>;

// The arguments of one execution, all borrowed for its whole length. `outer` is the row of the
// containing subquery operator, null at the top of the plan.
struct Frame {
    const Snapshot& snapshot;
    const Params& params;
    const Row* outer;
    const ExecContext& ctx;
};

// A SKIP / LIMIT style count: the literal, or the parameter's non-negative Integer. `what` is
// the clause word the messages name ("SKIP", "LIMIT").
ExecResult<uint64_t> resolve_count_param(const plan::CountValue& spec, const Params& params,
                                         std::string_view what);

// A variable-length bound parameter: a non-negative Integer no greater than 4294967295.
ExecResult<uint32_t> resolve_var_length_bound(std::string_view name, const Params& params);

// Both bounds as literals (absent stays absent: a single hop), or the first failing bound, or
// the max < min refusal.
ExecResult<std::optional<cypher::VariableLength>> resolve_var_length_range(
    const std::optional<cypher::VariableLength>& range, const Params& params);

// A Node's identifier, or a String parsed as a UUID; other values fail with `span`.
ExecResult<NodeId> node_id_from_value(const RuntimeValue& value, cypher::Span span);

// The node with every label and property: `node` itself unless it is projected, else its stored
// record as `snapshot` holds it (none when the node no longer exists there).
ExecResult<std::optional<NodeValue>> whole_node(const NodeValue& node, const Snapshot& snapshot);

// A storage error as the query sees it: the passed deadline becomes Timeout.
ExecError from_storage(StorageError e);

// A storage answer as the query sees it: its value, or its error through from_storage.
template <class T>
ExecResult<T> storage_read(StorageResult<T> r) {
    if (!r) return err(from_storage(std::move(r).error()));
    return std::move(r).value();
}

// The limits installed on this thread (execute installs the query's deadline and cancellation
// flag there for its run): the cancellation or Timeout once either is reached.
ExecResult<void> check_installed();

// The installed limits checked as PacedCheck paces them, with its error as the query sees it:
// long loops over rows or values that have no frame at hand call tick() per step.
class InstalledTicker {
public:
    ExecResult<void> tick() {
        auto checked = pace_.step();
        if (!checked) return err(from_storage(std::move(checked).error()));
        return {};
    }

private:
    PacedCheck pace_;
};

// Frees `rows` from the back, checking the installed limits as it goes: a million rows with
// their nodes take longer to free than a query may go between two checks. On a cut the rest is
// left to the caller's destructors.
ExecResult<void> release_rows(std::vector<Row>& rows);

// The refusal of an operator whose rows exceed the installed row cap (none: the rows pass).
ExecResult<void> check_row_cap(uint64_t rows);

// ExecError::Runtime with the message.
ExecError runtime_error(std::string message);

// What an allocation failure ends the query with.
ExecError out_of_memory();

}  // namespace korvel::walker
