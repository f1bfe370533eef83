/*
 * Copies, assigns, compares, destroys and counts expression trees without recursing along the left
 * spine, the one child through which chains grow. Five helpers split a node into its spine child
 * and the rest: they find the child, take it out, put it back, copy the rest and compare the rest.
 * They must agree on which child is the spine, so a new node kind with such a child needs a branch
 * in all five. The other children are still copied, compared and destroyed by recursion.
 */
#include "query/parser/ast.h"

#include <algorithm>

namespace korvel::cypher {

namespace {

// The child through which chains grow without a nesting guard: operator chains
// (`a + b + c`), postfix chains (`a.b.c`, `xs[0][0]`), IS NULL chains, and the first argument
// of a call, which label predicates fill with their target (`x:A.b:A.b...`). Other children
// come from guarded parses, whose depth the nesting limit bounds.
Expr* spine_slot(Expr& e) {
    // An empty box gives null just as a leaf does, so either one ends a chain.
    return std::visit(
        [](auto& n) -> Expr* {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess> || std::is_same_v<T, Index> ||
                          std::is_same_v<T, Slice>) {
                return n.target.get();
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                return n.operand.get();
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                return n.left.get();
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                return n.args.empty() ? nullptr : &n.args[0];
            } else {
                return nullptr;
            }
        },
        e.node);
}

// Moves the spine child out of `e` (leaving an empty slot or a moved-from first argument).
std::unique_ptr<Expr> take_spine(Expr& e) {
    return std::visit(
        [](auto& n) -> std::unique_ptr<Expr> {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess> || std::is_same_v<T, Index> ||
                          std::is_same_v<T, Slice>) {
                return n.target.take();
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                return n.operand.take();
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                return n.left.take();
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                // A first argument without a spine child of its own stays in the vector:
                // destroying it there adds only one level and saves a heap allocation.
                if (n.args.empty() || !n.args[0].spine_child()) return nullptr;
                return std::make_unique<Expr>(std::move(n.args[0]));
            } else {
                return nullptr;
            }
        },
        e.node);
}

// Puts `child` into the (empty) spine slot of `e`.
void set_spine(Expr& e, Expr child) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess> || std::is_same_v<T, Index> ||
                          std::is_same_v<T, Slice>) {
                n.target = box(std::move(child));
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                n.operand = box(std::move(child));
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                n.left = box(std::move(child));
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                // Relies on the placeholder that copy_without_spine puts first. A call without
                // arguments has no spine child, so it can only be the end of a chain and is not
                // given one.
                n.args[0] = std::move(child);
            }
        },
        e.node);
}

// A copy of the node without its spine child (left empty); other children are copied whole.
ExprNode copy_without_spine(const ExprNode& node) {
    return std::visit(
        [](const auto& n) -> ExprNode {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess>) {
                // The empty braces here and below are the spine box, which set_spine fills later.
                return PropertyAccess{{}, n.key, n.span};
            } else if constexpr (std::is_same_v<T, Index>) {
                return Index{{}, n.index};
            } else if constexpr (std::is_same_v<T, Slice>) {
                return Slice{{}, n.from, n.to};
            } else if constexpr (std::is_same_v<T, Unary>) {
                return Unary{n.op, {}};
            } else if constexpr (std::is_same_v<T, IsNull>) {
                return IsNull{{}, n.negated};
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, StringPredicate>) {
                return T{n.op, {}, n.right};
            } else if constexpr (std::is_same_v<T, In>) {
                return In{{}, n.right};
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                FunctionCall f{n.name, n.name_span, n.distinct, {}};
                if (!n.args.empty()) {
                    f.args.reserve(n.args.size());
                    f.args.emplace_back();  // the spine slot, filled by the caller
                    f.args.insert(f.args.end(), n.args.begin() + 1, n.args.end());
                }
                return f;
            } else {
                return n;
            }
        },
        node);
}

// Compares everything of two nodes of the same variant except their spine children.
bool equal_without_spine(const ExprNode& a, const ExprNode& b) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // std::get throws when `b` holds another alternative, so the caller has to compare the
            // variant indices first.
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, PropertyAccess>) {
                return x.key == y.key && x.span == y.span;
            } else if constexpr (std::is_same_v<T, Index>) {
                return x.index == y.index;
            } else if constexpr (std::is_same_v<T, Slice>) {
                return x.from == y.from && x.to == y.to;
            } else if constexpr (std::is_same_v<T, Unary>) {
                return x.op == y.op;
            } else if constexpr (std::is_same_v<T, IsNull>) {
                return x.negated == y.negated;
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, StringPredicate>) {
                return x.op == y.op && x.right == y.right;
            } else if constexpr (std::is_same_v<T, In>) {
                return x.right == y.right;
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                // The sizes are compared before std::equal, which reads as many arguments from `y`
                // as `x` has. The offset skips the spine argument and is 0 for an empty list.
                return x.name == y.name && x.name_span == y.name_span &&
                       x.distinct == y.distinct && x.args.size() == y.args.size() &&
                       std::equal(x.args.begin() + (x.args.empty() ? 0 : 1), x.args.end(),
                                  y.args.begin() + (y.args.empty() ? 0 : 1));
            } else {
                return x == y;
            }
        },
        a);
}

}  // namespace

// The const_cast lets const and mutable callers share one helper; spine_slot only hands out a
// pointer, and the result is const again.
const Expr* Expr::spine_child() const { return spine_slot(const_cast<Expr&>(*this)); }

// For `a.b.c` the chain is `a.b.c`, `a.b`, `a`. `built` starts as a copy of `a`, is put into a
// copy of `a.b`, and that into a copy of `a.b.c`.
Expr::Expr(const Expr& other) : span(other.span) {
    std::vector<const Expr*> chain;
    for (const Expr* e = &other; e; e = e->spine_child()) chain.push_back(e);
    // Rebuild bottom-up: each copied node takes the already copied node below it.
    Expr built(chain.back()->span, copy_without_spine(chain.back()->node));
    // Starts one above the bottom node, which `built` already holds; a node without a spine child
    // skips the loop.
    for (size_t i = chain.size() - 1; i-- > 0;) {
        Expr up(chain[i]->span, copy_without_spine(chain[i]->node));
        set_spine(up, std::move(built));
        built = std::move(up);
    }
    node = std::move(built.node);
}

Expr& Expr::operator=(const Expr& other) {
    // The copy is complete before the old tree is touched, so `other` may be a part of `*this`,
    // and an exception while copying leaves the target as it was.
    if (this != &other) *this = Expr(other);
    return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
    // The old tree goes to `other`, whose destructor tears it down with a loop.
    if (this != &other) {
        std::swap(span, other.span);
        node.swap(other.node);
    }
    return *this;
}

// Detaches each node's child before the node is freed. For `a.b.c`, `a.b` is freed first and `a`
// after it, not one inside the other. Right operands and later arguments still go by recursion, as
// deep as they are nested.
Expr::~Expr() {
    std::unique_ptr<Expr> next = take_spine(*this);
    while (next) {
        std::unique_ptr<Expr> below = take_spine(*next);
        next = std::move(below);  // the dropped node has no spine child left: no recursion
    }
}

// Spans count as well, so the same expression written at two places of a query compares unequal.
bool operator==(const Expr& a, const Expr& b) {
    const Expr* x = &a;
    const Expr* y = &b;
    while (true) {
        if (x->span != y->span || x->node.index() != y->node.index()) return false;
        if (!equal_without_spine(x->node, y->node)) return false;
        const Expr* nx = x->spine_child();
        const Expr* ny = y->spine_child();
        // Chains of different length are unequal; when both end together, each pair along the way
        // has matched.
        if (!nx || !ny) return !nx && !ny;
        x = nx;
        y = ny;
    }
}

// The result never exceeds `limit` + 1: with a limit of 10, a tree of 50 nodes gives 11. A result
// above the limit therefore means "too many", not the exact size.
size_t count_nodes(const Expr& e, size_t limit) {
    size_t count = 0;
    // The explicit stack takes in right operands and arguments too, so nesting in any child costs
    // heap and not call stack.
    std::vector<const Expr*> stack{&e};
    while (!stack.empty() && count <= limit) {
        const Expr* cur = stack.back();
        stack.pop_back();
        ++count;
        for_each_child(*cur, [&](const Expr& c) { stack.push_back(&c); });
    }
    return count;
}

}  // namespace korvel::cypher
