// The built-in (non-aggregate) functions of Cypher expressions.
#pragma once

#include <string_view>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/expr/eval_error.h"

namespace korvel::expr {

// Runs the function `name` (dotted parts joined by ".", ASCII letters lower-cased) on the
// evaluated arguments, which it may move from. An unknown name fails with kind 1
// "function `{}` is not supported"; every other error has kind 0 and `span`.
EvalResult<RuntimeValue> call_function(std::string_view name, std::vector<RuntimeValue>& args,
                                       cypher::Span span);

// True when call_function knows `name` (in the same form), so a statement naming another
// function can be refused before it runs.
bool is_known_function(std::string_view name);

}  // namespace korvel::expr
