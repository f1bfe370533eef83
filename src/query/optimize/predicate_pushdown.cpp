/*
 * Moves filter terms towards the scans so that rows are dropped early. The recursion carries a
 * list of pending conjuncts: a Filter adds its terms to the list and vanishes, and every other
 * kind of node decides which terms may enter its inputs and which must stay. Those that stay are
 * wrapped around the node as one new Filter. At a NodeScan, terms that compare a property with
 * literals become the scan's own predicates. A term may pass a node only if it means the same and
 * keeps the same rows beneath it.
 */
#include <utility>

#include "query/optimize/passes.h"

namespace korvel::optimize {

namespace {

using namespace plan;
using cypher::BinaryOperator;
using cypher::Expr;
using Op = PropertyPredicate::Op;

// `p` under a Filter of the predicates, when there are any.
void wrap(LogicalPlan& p, std::vector<Expr> preds) {
    if (preds.empty()) return;
    // The old plan is boxed into the new Filter before `p` is overwritten, so nothing is lost by
    // assigning over it.
    p = LogicalPlan{Filter{*expr::conjoin(std::move(preds)), box(std::move(p))}};
}

NameSet referenced(const Expr& e) {
    NameSet out;
    expr::collect_referenced(e, out);
    return out;
}

NameSet outputs(const LogicalPlan& p) {
    NameSet out;
    output_bindings(p, out);
    return out;
}

// True for an empty `a`. A term without variables therefore counts as covered wherever this test
// decides, while `intersects` is false for it.
bool subset(const NameSet& a, const NameSet& b) {
    for (const auto& n : a) {
        if (!b.count(n)) return false;
    }
    return true;
}

bool intersects(const NameSet& a, const NameSet& b) {
    for (const auto& n : a) {
        if (b.count(n)) return true;
    }
    return false;
}

// The property key when `e` is `v.k`.
const std::string* scan_property(const Expr& e, const std::string& v) {
    const auto* pa = e.get_if<cypher::PropertyAccess>();
    if (!pa || !pa->target) return nullptr;
    const auto* var = pa->target->get_if<cypher::Variable>();
    return var && var->name.name == v ? &pa->key.name : nullptr;
}

// Only literals qualify. A parameter, a variable or a computed value gives none, which keeps the
// whole term in a Filter.
std::optional<StatScalar> operand_of(const Expr& e) {
    const auto* lit = e.get_if<cypher::Literal>();
    if (!lit) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&lit->value)) return StatScalar::int64(*i);
    if (const auto* d = std::get_if<double>(&lit->value)) {
        StatScalar s;
        s.kind = StatScalar::Kind::Float64;
        s.f = *d;
        return s;
    }
    if (const auto* s = std::get_if<std::string>(&lit->value)) return StatScalar::utf8(*s);
    if (const auto* b = std::get_if<bool>(&lit->value)) return StatScalar::boolean(*b);
    return std::nullopt;  // Null has no operand form
}

// `mirrored` is for a property on the right: `5 < n.age` has to become `n.age > 5`, so LessThan
// yields Gt. Equality reads the same both ways, and operators not listed, such as inequality, have
// no scan form.
std::optional<Op> comparison_op(BinaryOperator op, bool mirrored) {
    switch (op) {
        case BinaryOperator::Equal: return Op::Eq;
        case BinaryOperator::LessThan: return mirrored ? Op::Gt : Op::Lt;
        case BinaryOperator::LessOrEqual: return mirrored ? Op::Ge : Op::Le;
        case BinaryOperator::GreaterThan: return mirrored ? Op::Lt : Op::Gt;
        case BinaryOperator::GreaterOrEqual: return mirrored ? Op::Le : Op::Ge;
        default: return std::nullopt;
    }
}

// The scan predicate equivalent to `e` for the variable `v`, or none when the term has to remain a
// Filter. It converts a term whole or not at all, so the caller can drop the original on success.
std::optional<PropertyPredicate> convert(const Expr& e, const std::string& v) {
    if (const auto* n = e.get_if<cypher::IsNull>()) {
        const std::string* k = scan_property(*n->operand, v);
        if (!k) return std::nullopt;
        return n->negated ? PropertyPredicate::is_not_null(*k) : PropertyPredicate::is_null(*k);
    }
    if (const auto* in = e.get_if<cypher::In>()) {
        const std::string* k = scan_property(*in->left, v);
        const auto* list = in->right->get_if<cypher::ListLiteral>();
        if (!k || !list) return std::nullopt;
        std::vector<StatScalar> items;
        for (const auto& item : list->items) {
            auto s = operand_of(item);
            // One item without an operand form rejects the whole list: `n.x IN [1, null]` stays a
            // Filter, as leaving out the null would change the result from null to false for a
            // value not in the list.
            if (!s) return std::nullopt;
            items.push_back(std::move(*s));
        }
        return PropertyPredicate::in(*k, std::move(items));
    }
    const auto* b = e.get_if<cypher::BinaryOp>();
    if (!b) return std::nullopt;
    // With the property on the left, the other side must be a literal. `n.a = n.b` ends here with
    // none, without trying the mirrored form.
    if (const std::string* k = scan_property(*b->left, v)) {
        auto op = comparison_op(b->op, false);
        auto s = operand_of(*b->right);
        if (op && s) return PropertyPredicate::compare(*k, *op, std::move(*s));
        return std::nullopt;
    }
    if (const std::string* k = scan_property(*b->right, v)) {
        auto op = comparison_op(b->op, true);
        auto s = operand_of(*b->left);
        if (op && s) return PropertyPredicate::compare(*k, *op, std::move(*s));
    }
    return std::nullopt;
}

// Pushes the predicates that reference none of `bound` into `input`; returns the rest, which
// wrap the node.
template <class Node>
std::vector<Expr> through_binder(Node& n, const NameSet& bound, std::vector<Expr> pending) {
    auto [down, stay] = expr::split_by_variables(std::move(pending), bound);
    predicate_pushdown_in_place(*n.input, std::move(down));
    // The explicit move is needed: a structured binding is not moved implicitly on return, so the
    // terms would be copied.
    return std::move(stay);
}

// Every pending predicate stays above; the input starts afresh.
template <class Node>
std::vector<Expr> barrier(Node& n, std::vector<Expr> pending) {
    // The empty list still lets Filters further down sink within the input.
    predicate_pushdown_in_place(*n.input, {});
    return pending;
}

}  // namespace

void predicate_pushdown_in_place(LogicalPlan& p, std::vector<Expr> pending) {
    // Filters dissolve into the pending terms, outer conjuncts first.
    while (auto* f = p.get_if<Filter>()) {
        expr::take_conjuncts(std::move(f->predicate), pending);
        // The input is moved to a local first because `p` owns the Filter that owns it; assigning
        // it straight to `p` would destroy the source during the assignment.
        LogicalPlan input = std::move(*f->input);
        p = std::move(input);
    }
    // The terms that stay above this node.
    std::vector<Expr> above = std::visit(
        [&](auto& n) -> std::vector<Expr> {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Filter>) {
                return std::move(pending);  // not reached: dissolved above
            } else if constexpr (std::is_same_v<T, NodeScan>) {
                std::vector<Expr> residual;
                // Converted terms join the predicates the scan already has; the others return in
                // their original order to form a Filter directly above the scan.
                for (auto& e : pending) {
                    if (auto pp = convert(e, n.variable)) {
                        n.predicates.push_back(std::move(*pp));
                    } else {
                        residual.push_back(std::move(e));
                    }
                }
                return residual;
            } else if constexpr (std::is_same_v<T, NodeById> || std::is_same_v<T, NodeByPropertyValue>) {
                NameSet bound{n.variable};
                return through_binder(n, bound, std::move(pending));
            } else if constexpr (std::is_same_v<T, Expand>) {
                // Names the hop introduces do not exist beneath it. For a hop from a to b, `a.x =
                // 1` goes below and `b.y = 2` stays above.
                NameSet bound{n.target};
                if (n.rel_variable) bound.insert(*n.rel_variable);
                if (n.path_variable) bound.insert(*n.path_variable);
                return through_binder(n, bound, std::move(pending));
            } else if constexpr (std::is_same_v<T, Unwind>) {
                NameSet bound{n.variable};
                return through_binder(n, bound, std::move(pending));
            } else if constexpr (std::is_same_v<T, PatternList>) {
                NameSet bound{n.alias};
                return through_binder(n, bound, std::move(pending));
            } else if constexpr (std::is_same_v<T, Project>) {
                // Only variables that keep their own name pass. With `a AS b, b AS a` neither
                // does, since `a` above the Project is a different value from `a` below it.
                NameSet pass;
                for (const auto& item : n.items) {
                    const auto* v = item.expr.template get_if<cypher::Variable>();
                    if (v && v->name.name == item.name) pass.insert(item.name);
                }
                std::vector<Expr> down, stay;
                for (auto& e : pending) (subset(referenced(e), pass) ? down : stay).push_back(std::move(e));
                predicate_pushdown_in_place(*n.input, std::move(down));
                return stay;
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                // A term on unchanged grouping keys removes whole groups, so it can run before
                // grouping. A term on an aggregate's result needs the finished groups and stays.
                NameSet keys, aggs;
                for (const auto& k : n.group_keys) {
                    const auto* v = k.expr.template get_if<cypher::Variable>();
                    if (v && v->name.name == k.name) keys.insert(k.name);
                }
                for (const auto& a : n.aggregates) aggs.insert(a.name);
                std::vector<Expr> down, stay;
                // Take `count(*)` without keys under a false predicate: above, it removes the
                // single row; below, the count would still return a row holding 0.
                for (auto& e : pending) {
                    NameSet refs = referenced(e);
                    // Without keys the Aggregate yields its one row even from no input, so a
                    // predicate on nothing must still judge that row.
                    bool goes = refs.empty() ? !n.group_keys.empty()
                                             : subset(refs, keys) && !intersects(refs, aggs);
                    (goes ? down : stay).push_back(std::move(e));
                }
                predicate_pushdown_in_place(*n.input, std::move(down));
                return stay;
            } else if constexpr (std::is_same_v<T, TopN> || std::is_same_v<T, Distinct> ||
                                 std::is_same_v<T, DiscardResult> || std::is_same_v<T, Apply> ||
                                 std::is_same_v<T, Create> || std::is_same_v<T, Merge> ||
                                 std::is_same_v<T, plan::Set> || std::is_same_v<T, Remove> ||
                                 std::is_same_v<T, Delete> || std::is_same_v<T, Foreach>) {
                // Filtering beneath a TopN would let other rows into the top n, and beneath a
                // write it would change which rows are written, so no term crosses these nodes.
                return barrier(n, std::move(pending));
            } else if constexpr (std::is_same_v<T, Union>) {
                NameSet l = outputs(*n.left), r = outputs(*n.right);
                std::vector<Expr> left, right, stay;
                for (auto& e : pending) {
                    NameSet refs = referenced(e);
                    // Both sides must know all the names, because a term that moves has to filter
                    // the rows of each side. The left side gets a copy and the right side the
                    // original, in that order.
                    if (subset(refs, l) && subset(refs, r)) {
                        left.push_back(e);
                        right.push_back(std::move(e));
                    } else {
                        stay.push_back(std::move(e));
                    }
                }
                predicate_pushdown_in_place(*n.left, std::move(left));
                predicate_pushdown_in_place(*n.right, std::move(right));
                return stay;
            } else if constexpr (std::is_same_v<T, CrossProduct> || std::is_same_v<T, HashJoin>) {
                NameSet l = outputs(*n.left), r = outputs(*n.right);
                std::vector<Expr> left, right, stay;
                for (auto& e : pending) {
                    NameSet refs = referenced(e);
                    // `a.x = 1` goes to the side that yields a; `a.x = b.y` touches both and stays
                    // as a join condition. A term that touches neither side stays too.
                    bool in_l = intersects(refs, l), in_r = intersects(refs, r);
                    (in_l && !in_r ? left : in_r && !in_l ? right : stay).push_back(std::move(e));
                }
                predicate_pushdown_in_place(*n.left, std::move(left));
                predicate_pushdown_in_place(*n.right, std::move(right));
                return stay;
            } else if constexpr (std::is_same_v<T, HashSemiJoin>) {
                NameSet l = outputs(*n.left);
                std::vector<Expr> left, stay;
                // Result rows come from the left input, so terms covered by its names can run
                // there first. The right input is not entered.
                for (auto& e : pending) (subset(referenced(e), l) ? left : stay).push_back(std::move(e));
                predicate_pushdown_in_place(*n.left, std::move(left));
                return stay;
            } else if constexpr (std::is_same_v<T, SemiApply>) {
                // A SemiApply only keeps or drops rows of its input, so every term can be tested
                // before it. Its subquery is not entered.
                predicate_pushdown_in_place(*n.input, std::move(pending));
                return {};
            } else {
                // The remaining kinds of node keep all terms above them, and their children are
                // not visited.
                return std::move(pending);
            }
        },
        p.node);
    // Has to follow the visit: wrapping moves `p`, and the visitor's `n` refers into it.
    wrap(p, std::move(above));
}

LogicalPlan predicate_pushdown(LogicalPlan p, std::vector<Expr> pending) {
    predicate_pushdown_in_place(p, std::move(pending));
    return p;
}

}  // namespace korvel::optimize
