// Test support for the planner: a text form of plans for golden comparisons (the plan has no
// text form of its own), a checker that every name an operator reads is bound where it runs,
// and a one-call lowering of statement text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/parser/query.h"
#include "query/plan/analysis.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower.h"

namespace korvel::plan::testing {

// One line per operator, children indented by two spaces, in `children()` order.
std::string print_plan(const LogicalPlan& p);

// Every problem found: a name read but not bound by the operator's input (or, for an
// Argument, by the outer row), or a result column the root does not bind.
std::vector<std::string> check_plan(const LogicalPlan& p);
std::vector<std::string> check_columns(const LogicalPlan& p, const cypher::Query& q);

// The free variables of an expression (binders of comprehensions, quantifiers and reduce
// excluded; pattern forms contribute nothing).
void free_variables(const cypher::Expr& e, NameSet& out);

struct Lowered {
    bool parsed = false;
    std::optional<LogicalPlan> plan;
    std::optional<LowerError> error;
    std::string parse_error;
    // The printed plan, or "error: " and the error's text form.
    std::string text() const;
};
Lowered lower_text(const std::string& statement);

// A small random statement generator: patterns with bound and fresh names, OPTIONAL MATCH,
// pattern predicates, EXISTS, comprehensions, aggregates and CALL subqueries.
class RandomStatementsImpl;
class RandomStatements {
public:
    explicit RandomStatements(uint32_t seed);
    ~RandomStatements();
    std::string statement();

private:
    std::unique_ptr<RandomStatementsImpl> impl_;
};

}  // namespace korvel::plan::testing
