/*
 * Builds hash joins and orders their sides by estimated rows. The hash_join pass turns a Filter
 * over a CrossProduct into a HashJoin; the cost_rewrite pass revisits HashJoins and swaps sides
 * whose estimates are the wrong way round. Both aim for the smaller side on the left and keep one
 * rule: the first expression of each key pair belongs to the left input, so sides and pairs must
 * be swapped together.
 */
#include <cmath>
#include <utility>

#include "query/cost/cardinality.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"

namespace korvel {

namespace {

using namespace plan;
using cypher::Expr;

NameSet referenced(const Expr& e) {
    NameSet out;
    expr::collect_referenced(e, out);
    return out;
}

// An empty set is refused so that a constant operand, as in a.x = 5, cannot become a join key;
// such a term stays in the residual.
bool non_empty_subset(const NameSet& a, const NameSet& b) {
    if (a.empty()) return false;
    for (const auto& n : a) {
        if (!b.count(n)) return false;
    }
    return true;
}

std::vector<KeyPair> swap_key_pairs(std::vector<KeyPair> keys) {
    for (auto& [l, r] : keys) std::swap(l, r);
    return keys;
}

// The HashJoin that replaces a Filter over a CrossProduct with equalities across the two
// sides, taking the sides; none (and `p` untouched) otherwise.
std::optional<LogicalPlan> split_equi_join(LogicalPlan& p, const StatisticsView& view) {
    auto* f = p.get_if<Filter>();
    if (!f || !f->input->is<CrossProduct>()) return std::nullopt;
    auto& cp = *f->input->get_if<CrossProduct>();
    NameSet l, r;
    output_bindings(*cp.left, l);
    output_bindings(*cp.right, r);
    std::vector<Expr> terms;
    expr::flatten_and(f->predicate, terms);
    std::vector<KeyPair> keys;
    std::vector<Expr> residual;
    for (auto& t : terms) {
        auto* b = t.get_if<cypher::BinaryOp>();
        if (!b || b->op != cypher::BinaryOperator::Equal) {
            residual.push_back(std::move(t));
            continue;
        }
        // With a on the left and b on the right, a.x = b.y and b.y = a.x both become the pair
        // (a.x, b.y). In a.x + b.y = 3 the first operand uses both sides, so the term is residual.
        NameSet a = referenced(*b->left), c = referenced(*b->right);
        if (non_empty_subset(a, l) && non_empty_subset(c, r)) {
            keys.emplace_back(std::move(*b->left), std::move(*b->right));
        } else if (non_empty_subset(a, r) && non_empty_subset(c, l)) {
            keys.emplace_back(std::move(*b->right), std::move(*b->left));
        } else {
            residual.push_back(std::move(t));
        }
    }
    // Without a key there is no hash join, and both inputs are still in place.
    if (keys.empty()) return std::nullopt;
    // Estimates must be taken before the inputs are moved into the join.
    double left_rows = cardinality::estimate(*cp.left, view).rows;
    double right_rows = cardinality::estimate(*cp.right, view).rows;
    HashJoin j;
    // Estimates of 10 and 1000 keep the order; 1000 and 10 swap the inputs, and (a.x, b.y) becomes
    // (b.y, a.x). A tie keeps the written order.
    if (right_rows >= left_rows) {
        j.left = std::move(cp.left);
        j.right = std::move(cp.right);
        j.keys = std::move(keys);
    } else {
        // The smaller (or unknown) side is hashed; each pair's first expression follows it.
        j.left = std::move(cp.right);
        j.right = std::move(cp.left);
        j.keys = swap_key_pairs(std::move(keys));
    }
    // Terms that gave no key must still hold for the joined rows, so they travel with the join.
    j.residual = expr::conjoin(std::move(residual));
    return LogicalPlan{std::move(j)};
}

}  // namespace

// Children are rewritten first, so the estimates above them are made on their final form in this
// pass.
void hash_join::rewrite_in_place(LogicalPlan& p, const StatisticsView& view) {
    optimize::rewrite_children_in_place(p, optimize::Descend::SkipSubplans,
                                        [&](LogicalPlan& c) { rewrite_in_place(c, view); });
    if (auto j = split_equi_join(p, view)) p = std::move(*j);
}

LogicalPlan hash_join::rewrite(LogicalPlan p, const StatisticsView& view) {
    rewrite_in_place(p, view);
    return p;
}

void cost_rewrite::rewrite_in_place(LogicalPlan& p, const StatisticsView& view) {
    optimize::rewrite_children_in_place(p, optimize::Descend::SkipBody,
                                        [&](LogicalPlan& c) { rewrite_in_place(c, view); });
    if (auto* j = p.get_if<HashJoin>()) {
        double a = cardinality::estimate(*j->left, view).rows;
        double b = cardinality::estimate(*j->right, view).rows;
        // The strict comparison leaves ties alone, so repeating the pass does not flip equal sides
        // back and forth. The residual needs no change because it refers to variables by name, not
        // by side.
        if (a > b) {
            std::swap(j->left, j->right);
            j->keys = swap_key_pairs(std::move(j->keys));
        }
    }
}

LogicalPlan cost_rewrite::rewrite(LogicalPlan p, const StatisticsView& view) {
    rewrite_in_place(p, view);
    return p;
}

}  // namespace korvel
