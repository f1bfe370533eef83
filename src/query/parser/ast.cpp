#include "query/parser/ast.h"

namespace korvel::cypher {

namespace {

// The slot of the child through which left-deep chains grow: operator chains (`a + b + c`),
// postfix chains (`a.b.c`, `xs[0][0]`), IS NULL chains. Other children come from guarded
// parses, whose depth the nesting limit bounds.
Box<Expr>* spine_slot(Expr& e) {
    return std::visit(
        [](auto& n) -> Box<Expr>* {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess> || std::is_same_v<T, Index> ||
                          std::is_same_v<T, Slice>) {
                return &n.target;
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                return &n.operand;
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                return &n.left;
            } else {
                return nullptr;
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
            } else {
                return x == y;
            }
        },
        a);
}

}  // namespace

const Expr* Expr::spine_child() const {
    Box<Expr>* slot = spine_slot(const_cast<Expr&>(*this));
    return slot ? slot->get() : nullptr;
}

Expr::Expr(const Expr& other) : span(other.span) {
    std::vector<const Expr*> chain;
    for (const Expr* e = &other; e; e = e->spine_child()) chain.push_back(e);
    // Rebuild bottom-up: each copied node takes the already copied node below it.
    Expr built(chain.back()->span, copy_without_spine(chain.back()->node));
    for (size_t i = chain.size() - 1; i-- > 0;) {
        Expr up(chain[i]->span, copy_without_spine(chain[i]->node));
        *spine_slot(up) = box(std::move(built));
        built = std::move(up);
    }
    node = std::move(built.node);
}

Expr& Expr::operator=(const Expr& other) {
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

Expr::~Expr() {
    Box<Expr>* slot = spine_slot(*this);
    if (!slot || !*slot) return;
    std::unique_ptr<Expr> next = slot->take();
    while (next) {
        Box<Expr>* s = spine_slot(*next);
        std::unique_ptr<Expr> below = (s && *s) ? s->take() : nullptr;
        next = std::move(below);  // the dropped node has no spine child left: no recursion
    }
}

bool operator==(const Expr& a, const Expr& b) {
    const Expr* x = &a;
    const Expr* y = &b;
    while (true) {
        if (x->span != y->span || x->node.index() != y->node.index()) return false;
        if (!equal_without_spine(x->node, y->node)) return false;
        const Expr* nx = x->spine_child();
        const Expr* ny = y->spine_child();
        if (!nx || !ny) return !nx && !ny;
        x = nx;
        y = ny;
    }
}

size_t count_nodes(const Expr& e, size_t limit) {
    size_t count = 0;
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
