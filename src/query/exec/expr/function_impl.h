// Shared by the files that implement the built-in functions; not for other callers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/expr/eval_error.h"

namespace korvel::expr::fn {

using Args = std::vector<RuntimeValue>;

// "{what} expects an integer, got {TYPE}".
Unexpected<EvalError> expects_integer(std::string_view what, const RuntimeValue& v,
                                      cypher::Span span);

// Text functions (characters are Unicode scalar values; white space is Unicode's).
RuntimeValue reverse(RuntimeValue& v);
RuntimeValue trim(const RuntimeValue& v, bool start, bool end);
RuntimeValue to_integer(const RuntimeValue& v);
RuntimeValue to_float(const RuntimeValue& v);
RuntimeValue to_boolean(const RuntimeValue& v);
EvalResult<RuntimeValue> left_right(bool left, const Args& args, cypher::Span span);
EvalResult<RuntimeValue> substring(const Args& args, cypher::Span span);
EvalResult<RuntimeValue> replace(const Args& args, cypher::Span span);
EvalResult<RuntimeValue> split(const Args& args, cypher::Span span);
// Number of characters of a UTF-8 text.
int64_t char_count(std::string_view s);

// Clock and calendar functions.
EvalResult<RuntimeValue> date(const Args& args, cypher::Span span);
EvalResult<RuntimeValue> datetime(std::string_view name, const Args& args, cypher::Span span);
EvalResult<RuntimeValue> timestamp(const Args& args, cypher::Span span);

}  // namespace korvel::expr::fn
