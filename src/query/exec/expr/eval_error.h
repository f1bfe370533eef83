// The evaluator's result type and the one way its errors are built.
#pragma once

#include <string>

#include "core/error.h"
#include "core/query_deadline.h"
#include "core/result.h"
#include "query/parser/token.h"

namespace korvel::expr {

template <class T>
using EvalResult = Result<T, EvalError>;

// An evaluation error (kind 0) of the expression at `span`.
inline Unexpected<EvalError> eval_error(std::string message, cypher::Span span) {
    return err(EvalError{std::move(message), span.start, span.end, 0});
}

// The kinds of an error that is no fault of the expression: a long evaluation met the limits
// installed on its thread (the query's cancellation flag or deadline). The request reports it
// as the cancellation or time-out it stands for.
inline constexpr uint8_t kCancelledKind = 2;
inline constexpr uint8_t kTimedOutKind = 3;

// Checks the installed limits once every 4096 calls of tick(): loops over long lists call it
// per element.
class LimitTicker {
public:
    EvalResult<void> tick() {
        if ((++count_ & 4095u) != 0) return {};
        auto alive = query_deadline::check();
        if (alive) return {};
        const bool cancelled = alive.error().is<storage_error::Cancelled>();
        return err(EvalError{alive.error().message(), 0, 0, cancelled ? kCancelledKind : kTimedOutKind});
    }

private:
    uint64_t count_ = 0;
};

}  // namespace korvel::expr
