// The body of the read executor's CallProcedure: routes a CALL by namespace. An `algo` call (or
// a bare name) reads its projection options, builds the projection, then matches the name,
// parses its options, runs the algorithm and returns its rows in a total order under YIELD.
#pragma once

#include <vector>

#include "core/error.h"
#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"

namespace korvel::walker {

// The call's rows, or its refusal, storage error or time-out. Nothing outlives the call; the
// referenced inputs are only borrowed.
ExecResult<std::vector<Row>> call_procedure(const ProcedureCall& call);

}  // namespace korvel::walker
