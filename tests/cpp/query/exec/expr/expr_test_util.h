// Helpers of the evaluator tests: evaluate the expression of `RETURN <text>` against a row and
// parameters, and show results compactly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/value_text.h"
#include "query/parser/grammar.h"

namespace korvel::expr::testing {

// The expression of `RETURN <text>`, so spans count from the R of RETURN.
inline cypher::Expr parse_return(const std::string& text) {
    auto q = cypher::parse("RETURN " + text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().render());
    if (!q.ok()) return cypher::Expr();
    return std::get<cypher::ReturnClause>(q->first.clauses[0].node).items[0].expr;
}

inline EvalResult<RuntimeValue> eval(const std::string& text, const Row& row = {},
                                     const Params& params = {}) {
    return evaluate(parse_return(text), row, params);
}

// The debug text of the value, or "error: <EvalError text>".
inline std::string show(const EvalResult<RuntimeValue>& r) {
    if (!r.ok()) return "error: " + r.error().message_text();
    return r->debug();
}

// The evaluated value, failing the test on an error.
inline RuntimeValue value_of(const std::string& text, const Row& row = {},
                             const Params& params = {}) {
    auto r = eval(text, row, params);
    EXPECT_TRUE(r.ok()) << text << ": " << show(r);
    return r.ok() ? *r : RuntimeValue();
}

// The error message alone, failing the test when evaluation succeeds.
inline std::string error_of(const std::string& text, const Row& row = {},
                            const Params& params = {}) {
    auto r = eval(text, row, params);
    EXPECT_FALSE(r.ok()) << text << " gave " << show(r);
    return r.ok() ? "" : r.error().message;
}

// One expression and the `show` text it must give.
struct TextCase {
    const char* expr;
    const char* expected;
};

inline void check_all(const std::vector<TextCase>& cases, const Row& row = {},
                      const Params& params = {}) {
    for (const TextCase& c : cases) {
        EXPECT_EQ(show(eval(c.expr, row, params)), c.expected) << c.expr;
    }
}

}  // namespace korvel::expr::testing
