// Expressions over column batches. Property reads of the scanned variable, literals,
// parameters, arithmetic, comparisons, AND / OR / XOR / NOT, IS NULL, IN, the string predicates
// and =~ run a batch at a time over the typed cells; any other expression, and any operand of a
// kind the typed loop does not take, goes per value to the row evaluator (its operators, or the
// whole expression over a row holding the node's read properties), so errors, overflow, NaN and
// null rules are the row evaluator's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/columnar/batch.h"
#include "query/exec/expr/eval_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel::columnar {

class Program {
public:
    // `e` over batches whose columns hold `names`, the properties of `variable` that `e` reads,
    // given that `e` reads the variable only as `variable.name` for a name of `names`. None when
    // a parameter it names is missing (the row evaluator's error to give).
    static std::optional<Program> compile(const cypher::Expr& e, const std::string& variable,
                                          const std::vector<std::string>& names, const Params& params);

    // The value of each selected row of `b`, by position in the selection.
    expr::EvalResult<void> run(const Batch& b, Column& out) const;

    // Keeps in `b`'s selection the rows whose value is true.
    expr::EvalResult<void> filter(Batch& b) const;

    // The batch column the program reads when it is a property read alone (its values are then
    // that column's cells through the selection): none otherwise.
    std::optional<size_t> property() const;

    struct Node;
    struct Scope;

private:
    std::shared_ptr<const Node> root_;
};

}  // namespace korvel::columnar
