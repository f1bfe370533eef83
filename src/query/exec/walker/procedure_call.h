// The hand-off of a CALL to the procedures. The procedures live above the read executor (they
// build graph projections and run algorithms), so the executor cannot call them directly: the
// caller of `walker::execute` passes a runner through the execution context, and CallProcedure
// hands each call to it. Without a runner every call is refused as an unknown procedure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime/read_context.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

// One YIELD item: the procedure's output column and the name the rows bind it to (equal to
// `column` when the query wrote no alias).
struct ProcedureYield {
    std::string column;
    std::string output;
    // The output's slot in `slots`, when the plan gave it one: rows of that table bind it there.
    std::shared_ptr<SlotTable> slots = {};
    uint32_t slot = SlotTable::kNone;
};

// Everything one call needs. All references are borrowed from the running query and stay valid
// until the runner returns; the runner must not keep them.
struct ProcedureCall {
    // The dotted prefix as written ("algo", "search", "db.index.vector"); absent for a bare name.
    std::optional<std::string_view> namespace_name;
    // The last part of the name, as written.
    std::string_view name;
    // The argument expressions, unevaluated; the procedure evaluates them against an empty row.
    std::span<const cypher::Expr> args;
    // In YIELD order; empty when the query wrote no YIELD.
    std::span<const ProcedureYield> yields;
    const Snapshot& snapshot;
    const Params& params;
    // The query's read context (deadline, cancel flag, runtime) for the procedure's reads.
    const ReadContext& read_context;
    // The query deadline installed while the call runs, if any.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The client's candidate cap for filtered vector searches; none: each search reads it.
    std::optional<uint64_t> vector_filter_candidate_cap;
    // The client's candidate cap for filtered text legs; none: each leg reads it.
    std::optional<uint64_t> text_filter_candidate_cap;
};

// Runs one call: the procedure's rows in its own order, each binding the yielded output names
// (every column under its own name without YIELD), or the error that ends the query.
using ProcedureRunner = std::function<ExecResult<std::vector<Row>>(const ProcedureCall&)>;

}  // namespace korvel::walker
