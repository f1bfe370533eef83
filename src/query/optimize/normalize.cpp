/*
 * Builds And chains from lists of terms and simplifies Filter nodes from the leaves up. The walk
 * rewrites a node's children before the node itself, so a Filter is examined when its input is
 * already normalized, and one look at the node directly beneath it is enough. `normalized_filter`
 * moves its result out of the old node first; the caller then assigns it over that node.
 */
#include <utility>

#include "query/cost/plan_exprs.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"

namespace korvel {

using namespace plan;
using cypher::Expr;

std::optional<Expr> expr::conjoin(std::vector<Expr> terms) {
    if (terms.empty()) return std::nullopt;
    Expr out = std::move(terms[0]);
    const uint64_t start = out.span.start;
    for (size_t i = 1; i < terms.size(); ++i) {
        // Reads the term's end before the term is moved away below. Terms at 0-5, 10-15 and 20-25
        // give an inner And of 0-15 and an outer one of 0-25.
        cypher::Span span{start, terms[i].span.end};
        out = Expr(span, cypher::BinaryOp{cypher::BinaryOperator::And, cypher::box(std::move(out)),
                                          cypher::box(std::move(terms[i]))});
    }
    return out;
}

namespace normalize {

namespace {

// `__label_eq(target, 'L')` with L among the hop's target labels. An optional hop keeps the
// test: there it also drops the rows whose target is null.
bool repeats_target_label(const Expr& p, const Expand& e) {
    if (e.optional) return false;
    const auto* f = p.get_if<cypher::FunctionCall>();
    if (!f || !cost::is_label_eq_call(*f) || f->args.size() != 2) return false;
    const auto* v = f->args[0].get_if<cypher::Variable>();
    const auto* lit = f->args[1].get_if<cypher::Literal>();
    const auto* label = lit ? std::get_if<std::string>(&lit->value) : nullptr;
    if (!v || v->name.name != e.target || !label) return false;
    for (const auto& l : e.target_labels) {
        if (l == *label) return true;
    }
    return false;
}

// What the Filter `f` becomes; none when it stays as it is.
std::optional<LogicalPlan> normalized_filter(Filter& f) {
    if (const auto* lit = f.predicate.get_if<cypher::Literal>()) {
        if (const auto* b = std::get_if<bool>(&lit->value); b && *b) return std::move(*f.input);
    }
    if (const auto* e = f.input->get_if<Expand>(); e && repeats_target_label(f.predicate, *e)) {
        return std::move(*f.input);
    }
    if (auto* inner = f.input->get_if<Filter>()) {
        std::vector<Expr> terms;
        expr::take_conjuncts(std::move(inner->predicate), terms);
        expr::take_conjuncts(std::move(f.predicate), terms);
        // The dereference relies on the two predicates yielding at least one term: `conjoin`
        // returns none only for an empty list.
        return LogicalPlan{Filter{*expr::conjoin(std::move(terms)), std::move(inner->input)}};
    }
    return std::nullopt;
}

}  // namespace

void normalize_predicates_in_place(LogicalPlan& p) {
    optimize::rewrite_children_in_place(p, optimize::Descend::SkipSubplans, normalize_predicates_in_place);
    if (auto* f = p.get_if<Filter>()) {
        if (auto out = normalized_filter(*f)) p = std::move(*out);
    }
}

LogicalPlan normalize_predicates(LogicalPlan p) {
    normalize_predicates_in_place(p);
    return p;
}

}  // namespace normalize
}  // namespace korvel
