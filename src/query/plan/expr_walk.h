// Walks over syntax-tree expressions for the planner. Operator chains are left-deep and have
// no depth bound (`a AND b AND ...`), so read walks keep an explicit stack and rewrites loop
// down the spine (`Expr::spine_child`); they recurse only into other children, whose depth
// the grammar's nesting limit bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/plan/lower_error.h"

namespace korvel::plan {

using cypher::Expr;

// Which children a walk enters, each level including the ones before it.
enum class Reach : uint8_t {
    Operands,       // operator operands, call arguments, CASE parts, list items, map values
    BinderSources,  // + the list of a list comprehension or quantifier, reduce's init and list
    BinderBodies,   // + comprehension filter and projection, quantifier predicate, reduce body
    Patterns,       // + the maps, WHERE and projection of pattern predicates, EXISTS and
                    //   pattern comprehensions
};

// Calls `f(child)` for the children of `e` that `reach` enters, left to right.
template <class F>
void for_each_reached(const Expr& e, Reach reach, F&& f) {
    using namespace cypher;
    if (reach == Reach::Patterns) {
        for_each_child(e, f);
        return;
    }
    auto opt = [&](const Box<Expr>& b) {
        if (b) f(*b);
    };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess>) {
                opt(n.target);
            } else if constexpr (std::is_same_v<T, Index>) {
                opt(n.target), opt(n.index);
            } else if constexpr (std::is_same_v<T, Slice>) {
                opt(n.target), opt(n.from), opt(n.to);
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                opt(n.operand);
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                opt(n.left), opt(n.right);
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                for (const auto& a : n.args) f(a);
            } else if constexpr (std::is_same_v<T, Case>) {
                opt(n.operand);
                for (const auto& b : n.branches) opt(b.when), opt(b.then);
                opt(n.else_expr);
            } else if constexpr (std::is_same_v<T, ListLiteral>) {
                for (const auto& i : n.items) f(i);
            } else if constexpr (std::is_same_v<T, MapLiteral>) {
                for (const auto& entry : n.entries) opt(entry.value);
            } else if constexpr (std::is_same_v<T, ListComprehension>) {
                if (reach >= Reach::BinderSources) opt(n.list);
                if (reach >= Reach::BinderBodies) opt(n.where), opt(n.projection);
            } else if constexpr (std::is_same_v<T, Quantifier>) {
                if (reach >= Reach::BinderSources) opt(n.list);
                if (reach >= Reach::BinderBodies) opt(n.predicate);
            } else if constexpr (std::is_same_v<T, Reduce>) {
                if (reach >= Reach::BinderSources) opt(n.init), opt(n.list);
                if (reach >= Reach::BinderBodies) opt(n.body);
            }
        },
        e.node);
}

// Visits `root` and the nodes `reach` leads to, depth first, left to right, without
// recursion. `visit(node)` returns false to stop the whole walk; the result says whether the
// walk ran to the end.
template <class Visit>
bool walk_expr(const Expr& root, Reach reach, Visit&& visit) {
    // Most expressions are small: the first entries live on the stack, not the heap.
    constexpr size_t kInline = 32;
    const Expr* inline_stack[kInline];
    size_t inline_size = 0;
    std::vector<const Expr*> spill;
    auto push = [&](const Expr* e) {
        if (spill.empty() && inline_size < kInline) {
            inline_stack[inline_size++] = e;
        } else {
            spill.push_back(e);
        }
    };
    push(&root);
    while (inline_size > 0 || !spill.empty()) {
        const Expr* cur;
        if (!spill.empty()) {
            cur = spill.back();
            spill.pop_back();
        } else {
            cur = inline_stack[--inline_size];
        }
        if (!visit(*cur)) return false;
        // The children, pushed left to right, are reversed so the first is on top.
        size_t before_inline = inline_size, before_spill = spill.size();
        for_each_reached(*cur, reach, [&](const Expr& c) { push(&c); });
        if (spill.size() == before_spill) {
            std::reverse(inline_stack + before_inline, inline_stack + inline_size);
        } else if (before_spill > 0 || inline_size == before_inline) {
            std::reverse(spill.begin() + static_cast<std::ptrdiff_t>(before_spill), spill.end());
        } else {
            // They straddle both stores: move them all to the spill, in order.
            std::vector<const Expr*> kids(inline_stack + before_inline, inline_stack + inline_size);
            kids.insert(kids.end(), spill.begin(), spill.end());
            inline_size = before_inline;
            spill.assign(kids.rbegin(), kids.rend());
        }
    }
    return true;
}

// A rewrite of an expression into a new one. `visit` decides per node: a value replaces the
// node (and its subtree); none rebuilds the node with its children rewritten, the spine child
// through the loop of `rewrite_expr` and the others through `child`.
class ExprRewriter {
public:
    virtual ~ExprRewriter() = default;
    virtual Result<std::optional<Expr>, LowerError> visit(const Expr& e) = 0;
    // Rewrites a child other than the spine child; binders override it to change what the
    // child sees.
    virtual Result<Expr, LowerError> child(const Expr& parent, const Expr& c);
};

// Rewrites `e`, spine children first, so that work on the tree happens left to right.
Result<Expr, LowerError> rewrite_expr(const Expr& e, ExprRewriter& rw);

}  // namespace korvel::plan
