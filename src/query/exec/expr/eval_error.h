// The evaluator's result type and the one way its errors are built.
#pragma once

#include <string>

#include "core/error.h"
#include "core/result.h"
#include "query/parser/token.h"

namespace korvel::expr {

template <class T>
using EvalResult = Result<T, EvalError>;

// An evaluation error (kind 0) of the expression at `span`.
inline Unexpected<EvalError> eval_error(std::string message, cypher::Span span) {
    return err(EvalError{std::move(message), span.start, span.end, 0});
}

}  // namespace korvel::expr
