// Evaluation of one syntax-tree expression against one row and the query parameters. Pure: it
// reads the row and the parameters, never storage, and changes nothing. Left-deep chains
// (operator chains, property and index chains, IS NULL, first call arguments) are walked with
// a loop, so a chain of any length costs no stack.
#pragma once

#include "core/runtime_value.h"
#include "query/exec/expr/eval_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel::expr {

// The value of `e`, or the first error. Thread-safe over shared rows and parameters.
EvalResult<RuntimeValue> evaluate(const cypher::Expr& e, const Row& row, const Params& params);

}  // namespace korvel::expr
