/*
 * Builds a rewritten copy of an expression while leaving the source tree unchanged. The driver
 * loop goes down the spine, asking the rewriter at each node, until it gets a replacement or runs
 * out of spine. It then rebuilds from the bottom up, handing each result to the parent as its
 * spine child. Other children go through the rewriter's `child`, which by default starts the same
 * process again, so recursion follows side children and not the length of an operator chain.
 */
#include "query/plan/expr_walk.h"

namespace korvel::plan {

namespace {

using namespace cypher;

// `n` rebuilt with `spine` (already rewritten; null when `n` has no spine child) in its spine
// slot and every other child rewritten through `rw.child`, left to right.
LowerResult<Expr> rebuild(const Expr& n, Expr* spine, ExprRewriter& rw) {
    std::optional<LowerError> failed;
    // After the first error this returns empty placeholders without calling the rewriter again, so
    // the branch can finish building a node that is then thrown away.
    auto sub = [&](const Expr& c) -> Expr {
        if (failed) return Expr();
        auto r = rw.child(n, c);
        if (!r) {
            failed = std::move(r).error();
            return Expr();
        }
        return std::move(r).value();
    };
    auto opt = [&](const Box<Expr>& b) -> Box<Expr> { return b ? box(sub(*b)) : Box<Expr>(); };
    // Moves the rewritten child out, so a branch may call it only once.
    auto take_spine = [&]() { return spine ? box(std::move(*spine)) : Box<Expr>(); };
    ExprNode out = std::visit(
        [&](const auto& x) -> ExprNode {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PropertyAccess>) {
                return PropertyAccess{take_spine(), x.key, x.span};
            } else if constexpr (std::is_same_v<T, Index>) {
                auto t = take_spine();
                return Index{std::move(t), opt(x.index)};
            } else if constexpr (std::is_same_v<T, Slice>) {
                auto t = take_spine();
                auto from = opt(x.from);
                return Slice{std::move(t), std::move(from), opt(x.to)};
            } else if constexpr (std::is_same_v<T, Unary>) {
                return Unary{x.op, take_spine()};
            } else if constexpr (std::is_same_v<T, IsNull>) {
                return IsNull{take_spine(), x.negated};
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, StringPredicate>) {
                auto l = take_spine();
                return T{x.op, std::move(l), opt(x.right)};
            } else if constexpr (std::is_same_v<T, In>) {
                auto l = take_spine();
                return In{std::move(l), opt(x.right)};
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                FunctionCall f{x.name, x.name_span, x.distinct, {}};
                f.args.reserve(x.args.size());
                for (size_t i = 0; i < x.args.size(); ++i) {
                    // The first argument is the spine slot: in `f(g(x), y)` the rewritten `g(x)`
                    // arrives ready and only y goes through the rewriter here.
                    if (i == 0 && spine) {
                        f.args.push_back(std::move(*spine));
                    } else {
                        f.args.push_back(sub(x.args[i]));
                    }
                }
                return f;
            } else if constexpr (std::is_same_v<T, Case>) {
                // This branch and those after it ignore `spine`, so spine_child must be null for
                // these types; otherwise the finished child would be lost and rewritten a second
                // time.
                Case c;
                c.operand = opt(x.operand);
                for (const auto& b : x.branches) {
                    auto w = opt(b.when);
                    c.branches.push_back(CaseBranch{std::move(w), opt(b.then), b.span});
                }
                c.else_expr = opt(x.else_expr);
                return c;
            } else if constexpr (std::is_same_v<T, ListLiteral>) {
                ListLiteral l;
                l.items.reserve(x.items.size());
                for (const auto& i : x.items) l.items.push_back(sub(i));
                return l;
            } else if constexpr (std::is_same_v<T, MapLiteral>) {
                MapLiteral m{{}, x.span};
                for (const auto& entry : x.entries) m.entries.push_back({entry.key, opt(entry.value)});
                return m;
            } else if constexpr (std::is_same_v<T, ListComprehension>) {
                // The bound name is copied as it stands. A rewriter that renames it has to replace
                // the whole node in `visit`.
                auto l = opt(x.list);
                auto w = opt(x.where);
                return ListComprehension{x.variable, std::move(l), std::move(w), opt(x.projection),
                                         x.span};
            } else if constexpr (std::is_same_v<T, Quantifier>) {
                auto l = opt(x.list);
                return Quantifier{x.kind, x.variable, std::move(l), opt(x.predicate), x.span};
            } else if constexpr (std::is_same_v<T, Reduce>) {
                auto i = opt(x.init);
                auto l = opt(x.list);
                return Reduce{x.accumulator, std::move(i), x.variable, std::move(l), opt(x.body),
                              x.span};
            } else {
                // Leaves and pattern forms are copied whole. Expressions inside a pattern never
                // reach `child`, so changing them also takes a replacement from `visit`.
                return x;
            }
        },
        n.node);
    // Checked before `out` is used, since it may contain placeholders.
    if (failed) return err(std::move(*failed));
    return Expr(n.span, std::move(out));
}

}  // namespace

LowerResult<Expr> ExprRewriter::child(const Expr&, const Expr& c) { return rewrite_expr(c, *this); }

LowerResult<Expr> rewrite_expr(const Expr& root, ExprRewriter& rw) {
    std::vector<const Expr*> chain;  // nodes to rebuild, top first
    std::optional<Expr> built;
    // For `a AND b AND c` the chain becomes outer AND, inner AND, a. Rebuilding then finishes a,
    // rewrites b for the inner AND and c for the outer one.
    for (const Expr* cur = &root; cur;) {
        auto v = rw.visit(*cur);
        if (!v) return err(std::move(v).error());
        // A replacement ends the descent: nothing below this node is visited, and the node itself
        // is not put on the chain.
        if (v->has_value()) {
            built = std::move(**v);
            break;
        }
        chain.push_back(cur);
        cur = cur->spine_child();
    }
    for (size_t i = chain.size(); i-- > 0;) {
        // The spine is null only for the deepest node, when the descent ended without a
        // replacement.
        auto r = rebuild(*chain[i], built ? &*built : nullptr, rw);
        if (!r) return err(std::move(r).error());
        built = std::move(r).value();
    }
    // Holds a value on every path here: either `visit` replaced a node or the chain contains at
    // least the root.
    return std::move(*built);
}

}  // namespace korvel::plan
