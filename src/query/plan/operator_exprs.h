// The expressions each operator holds, listed once. Every walk over "the expressions of this
// operator" (the variables a plan references, the properties it reads) goes through
// `for_each_expr`, so a new operator kind is listed here once: until it is, nothing that walks
// a plan's expressions compiles.
#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>

#include "query/plan/logical_plan.h"

namespace korvel::plan {

// What an operator evaluates an expression against.
enum class ExprSite : uint8_t {
    InputRow,      // the operator's input row (a leaf's: the outer row)
    RightRow,      // the right key of a hash join: the right input's row
    JoinedRow,     // a hash join's residual: the left and right rows together
    SubqueryRow,   // PatternList's projection: each row of its subquery
    DeleteTarget,  // an item of DELETE
    CandidateRow,  // a vector search's filter: each candidate, bound to the search's variable
};

namespace detail {

template <class>
inline constexpr bool kUnlistedOperator = false;

// The property maps (and a parameter given in place of one) of CREATE and MERGE items.
template <class Items, class F>
void create_item_exprs(Items& items, F& f) {
    for (auto& item : items) {
        std::visit(
            [&](auto& i) {
                for (auto& entry : i.properties) f(entry.second, ExprSite::InputRow);
                if (i.properties_param) f(*i.properties_param, ExprSite::InputRow);
            },
            item);
    }
}

// The value of a SET item; adding labels has none.
template <class Items, class F>
void set_item_exprs(Items& items, F& f) {
    for (auto& item : items) {
        std::visit(
            [&](auto& i) {
                if constexpr (requires { i.value; }) f(i.value, ExprSite::InputRow);
            },
            item);
    }
}

template <class Plan, class F>
void each_expr(Plan& p, F& f) {
    constexpr ExprSite in = ExprSite::InputRow;
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeScan> || std::is_same_v<T, Expand> ||
                          std::is_same_v<T, DiscardResult> || std::is_same_v<T, Distinct> ||
                          std::is_same_v<T, Union> || std::is_same_v<T, Empty> ||
                          std::is_same_v<T, CrossProduct> || std::is_same_v<T, Argument> ||
                          std::is_same_v<T, SemiApply> || std::is_same_v<T, Apply> ||
                          std::is_same_v<T, Remove> || std::is_same_v<T, MultiwayJoin> ||
                          std::is_same_v<T, EdgeTypeCount>) {
                // No expressions: scan terms, hops and names only.
            } else if constexpr (std::is_same_v<T, NodeById>) {
                f(n.id, in);
            } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
                f(n.value, in);
            } else if constexpr (std::is_same_v<T, Filter>) {
                f(n.predicate, in);
            } else if constexpr (std::is_same_v<T, Project>) {
                for (auto& i : n.items) f(i.expr, in);
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                for (auto& k : n.group_keys) f(k.expr, in);
                for (auto& a : n.aggregates) {
                    if (a.function.arg) f(*a.function.arg, in);
                    if (a.function.percentile) f(*a.function.percentile, in);
                }
            } else if constexpr (std::is_same_v<T, TopN>) {
                for (auto& k : n.keys) f(k.expr, in);
            } else if constexpr (std::is_same_v<T, Unwind> || std::is_same_v<T, Foreach>) {
                f(n.list, in);
            } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
                for (auto& [l, r] : n.keys) f(l, in), f(r, ExprSite::RightRow);
                if (n.residual) f(*n.residual, ExprSite::JoinedRow);
            } else if constexpr (std::is_same_v<T, PatternList>) {
                f(n.projection, ExprSite::SubqueryRow);
            } else if constexpr (std::is_same_v<T, Create>) {
                create_item_exprs(n.items, f);
            } else if constexpr (std::is_same_v<T, Merge>) {
                create_item_exprs(n.pattern, f);
                set_item_exprs(n.on_match, f);
                set_item_exprs(n.on_create, f);
            } else if constexpr (std::is_same_v<T, Set>) {
                set_item_exprs(n.items, f);
            } else if constexpr (std::is_same_v<T, Delete>) {
                for (auto& e : n.exprs) f(e, ExprSite::DeleteTarget);
            } else if constexpr (std::is_same_v<T, VectorSearch>) {
                f(n.query, in);
                if (n.filter) f(*n.filter, ExprSite::CandidateRow);
            } else if constexpr (std::is_same_v<T, CallProcedure>) {
                for (auto& a : n.args) f(a, in);
            } else {
                static_assert(kUnlistedOperator<T>,
                              "list the new operator's expressions in for_each_expr");
            }
        },
        p.node);
}

}  // namespace detail

// Calls `f(const Expr&, ExprSite)` for each expression `p`'s own operator holds (its children's
// are theirs), in field order.
template <class F>
void for_each_expr(const LogicalPlan& p, F&& f) {
    detail::each_expr(p, f);
}

// The same with each expression open to change in place (`f(Expr&, ExprSite)`).
template <class F>
void for_each_expr_mut(LogicalPlan& p, F&& f) {
    detail::each_expr(p, f);
}

}  // namespace korvel::plan
