// WHERE: existence tests become semi-joins against correlated subplans, the rest one Filter.
#include "query/plan/lower.h"

namespace korvel::lower {

using namespace cypher;

// Of the names `e` mentions, only bound ones are passed in; the others are new to the subplan. For
// `(a)-[:R]->(b)` with just `a` bound the leaf is Argument[a], and with neither bound there is no
// leaf at all.
std::optional<LogicalPlan> correlated_argument(const Expr& e, const Scope& scope) {
    NameSet mentioned;
    expr::collect_referenced(e, mentioned);
    std::vector<std::string> names;
    for (const auto& n : mentioned) {
        if (scope.contains(n)) names.push_back(n);
    }
    if (names.empty()) return std::nullopt;
    return LogicalPlan{plan::Argument{std::move(names)}};
}

// `terms` must not be empty, as the first one is taken unchecked. The result leans left, so a, b,
// c become (a AND b) AND c, and each span runs from the first term's start.
Expr conjoin(std::vector<Expr> terms) {
    Expr acc = std::move(terms.front());
    uint64_t start = acc.span.start;
    for (size_t i = 1; i < terms.size(); ++i) {
        Span s{start, terms[i].span.end};
        acc = Expr(s, BinaryOp{BinaryOperator::And, box(std::move(acc)), box(std::move(terms[i]))});
    }
    return acc;
}

LowerResult<LogicalPlan> lower_where(LogicalPlan input, Expr predicate, const Scope& scope) {
    LogicalPlan current = std::move(input);
    std::vector<Expr> rest;
    std::vector<Expr> conjuncts;
    expr::take_conjuncts(std::move(predicate), conjuncts);
    for (Expr& c : conjuncts) {
        Expr* test = &c;
        bool anti = false;
        // Only a NOT directly over an existence test is stripped and turned into an anti join; a
        // NOT over anything else stays whole in `rest`.
        if (auto* u = c.get_if<Unary>(); u && u->op == UnaryOp::Not &&
                                         (u->operand->is<PatternPredicate>() ||
                                          u->operand->is<ExistsSubquery>())) {
            test = u->operand.get();
            anti = true;
        }
        const auto* pp = test->get_if<PatternPredicate>();
        auto* ex = test->get_if<ExistsSubquery>();
        if (!pp && !ex) {
            rest.push_back(std::move(c));
            continue;
        }
        // Only a subplan needs its own copy of the scope: the names it binds stay inside.
        Scope inner = scope;
        LowerResult<LogicalPlan> sub =
            pp ? lower_pattern(*pp->pattern, correlated_argument(*test, scope), PatternOptions{}, inner)
               : lower_match(ex->body, correlated_argument(*test, scope), inner);
        if (!sub) return sub;
        current = LogicalPlan{plan::SemiApply{plan::box(std::move(current)),
                                              plan::box(std::move(sub).value()), anti}};
        // The size counts all conjuncts, plain ones included. Shorter lists skip the check here
        // even though each test adds a level.
        if (conjuncts.size() > kCheckedRun) {
            auto depth = check_depth(current, test->span);
            if (!depth) return err(std::move(depth).error());
        }
    }
    // The Filter goes on top, so plain conditions see only rows that passed every existence test,
    // wherever they were written.
    if (!rest.empty()) {
        current = LogicalPlan{plan::Filter{conjoin(std::move(rest)), plan::box(std::move(current))}};
    }
    return current;
}

}  // namespace korvel::lower
