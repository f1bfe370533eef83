// The expression and pattern syntax tree of a Cypher request. Patterns and expressions nest in
// each other (pattern predicates and comprehensions hold chains; node and relationship maps
// hold expressions), so both live here. Every node owns its children; copying copies the
// whole subtree. Copy, comparison and destruction of `Expr` walk left-deep chains (operator
// chains, postfix chains) with a loop, so a chain of any length costs no stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/parser/token.h"

namespace korvel::cypher {

// A parsed name: backticks removed; `quoted` when the source wrote it in backticks.
struct Identifier {
    std::string name;
    Span span;
    bool quoted = false;
    bool operator==(const Identifier&) const = default;
};

// An owned heap child with value semantics: copying copies the pointee, comparison compares
// pointees. Empty stands for an absent optional part.
template <class T>
class Box {
public:
    Box() = default;
    explicit Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
    explicit Box(const T& v) : p_(std::make_unique<T>(v)) {}
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T* get() { return p_.get(); }
    const T* get() const { return p_.get(); }
    std::unique_ptr<T> take() { return std::move(p_); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

struct Expr;

// ---- Patterns ----------------------------------------------------------------------------

struct MapEntry {
    Identifier key;
    Box<Expr> value;  // never empty
    bool operator==(const MapEntry&) const = default;
};

// `{k: v, ...}`: entries in source order; a repeated key gives a second entry.
struct MapLiteral {
    std::vector<MapEntry> entries;
    Span span;
    bool operator==(const MapLiteral&) const = default;
};

// `:A:B` (all of, any_of false) or `:A|B` (any of); empty when no label is named.
struct LabelExpression {
    std::vector<Identifier> names;
    bool any_of = false;
    bool operator==(const LabelExpression&) const = default;
};

// `$name` written in place of an inline property map.
struct PropertiesParameter {
    std::string name;
    Span span;
    bool operator==(const PropertiesParameter&) const = default;
};
using PatternProperties = std::variant<MapLiteral, PropertiesParameter>;

inline constexpr uint32_t kUnboundedLength = 4294967295u;

// A bound of a variable-length range: a literal u32, or a parameter resolved at run time.
struct RangeBound {
    enum class Kind : uint8_t { Literal, Parameter };
    Kind kind = Kind::Literal;
    uint32_t value = 0;       // for Literal
    std::string parameter;    // for Parameter, without `$`
    static RangeBound literal(uint32_t v) { return {Kind::Literal, v, {}}; }
    static RangeBound param(std::string p) { return {Kind::Parameter, 0, std::move(p)}; }
    bool operator==(const RangeBound&) const = default;
};

// `*min..max`; a missing lower bound is 1, a missing upper bound kUnboundedLength.
struct VariableLength {
    RangeBound min;
    RangeBound max;
    bool operator==(const VariableLength&) const = default;
};

struct NodePattern {
    std::optional<Identifier> variable;
    LabelExpression labels;
    std::optional<PatternProperties> properties;
    Span span;  // `(` to `)`
    bool operator==(const NodePattern&) const = default;
};

enum class Direction : uint8_t { Right, Left, Undirected };

struct RelationshipPattern {
    std::optional<Identifier> variable;
    std::vector<Identifier> types;  // any of them; empty means any type
    std::optional<VariableLength> length;
    std::optional<PatternProperties> properties;
    Direction direction = Direction::Right;
    Span span;  // first arrow token to last arrow token
    bool operator==(const RelationshipPattern&) const = default;
};

struct PatternHop {
    RelationshipPattern relationship;
    NodePattern node;
    bool operator==(const PatternHop&) const = default;
};

struct PatternChain {
    NodePattern start;
    std::vector<PatternHop> hops;
    Span span;
    bool operator==(const PatternChain&) const = default;
};

enum class PathKind : uint8_t { ShortestPath, AllShortestPaths, Plain };

struct PathPattern {
    PatternChain chain;
    std::optional<Identifier> path_variable;
    PathKind kind = PathKind::Plain;
    Span span;  // path variable (or chain) start to chain end
    bool operator==(const PathPattern&) const = default;
};

// The body of MATCH, OPTIONAL MATCH and `EXISTS { ... }`.
struct MatchClause {
    bool optional = false;
    std::vector<PathPattern> patterns;
    Box<Expr> where;  // empty without WHERE
    Span span;
    bool operator==(const MatchClause&) const = default;
};

// ---- Expressions -------------------------------------------------------------------------

// Integer, Float, String, Boolean, Null, in this order.
using LiteralValue = std::variant<int64_t, double, std::string, bool, std::monostate>;

enum class UnaryOp : uint8_t { Negate, Not };

enum class BinaryOperator : uint8_t {
    Add, Subtract, Multiply, Divide, Modulo, Power, And, Or, Xor, Equal, NotEqual, LessThan,
    GreaterThan, LessOrEqual, GreaterOrEqual, RegularExpressionMatch,
};

enum class StringPredicateOp : uint8_t { StartsWith, EndsWith, Contains };

enum class QuantifierKind : uint8_t { All, Any, None, Single };

struct Literal {
    LiteralValue value;
    bool operator==(const Literal&) const = default;
};
struct Variable {
    Identifier name;
    // Set when a plan is made ready to run: the name's slot in the binding-name table whose
    // identity is `slot_table` (0: none). Rows of another table find the binding by name.
    uint32_t slot = UINT32_MAX;
    uint64_t slot_table = 0;
    // The same variable whatever its resolution.
    bool operator==(const Variable& o) const { return name == o.name; }
};
struct Parameter {
    std::string name;  // without `$`
    bool operator==(const Parameter&) const = default;
};
// `n.key`; also the target of SET and REMOVE property items.
struct PropertyAccess {
    Box<Expr> target;
    Identifier key;
    Span span;
    bool operator==(const PropertyAccess&) const = default;
};
struct Index {
    Box<Expr> target, index;
    bool operator==(const Index&) const = default;
};
struct Slice {
    Box<Expr> target, from, to;  // from / to empty when not written
    bool operator==(const Slice&) const = default;
};
struct Unary {
    UnaryOp op = UnaryOp::Negate;
    Box<Expr> operand;
    bool operator==(const Unary&) const = default;
};
struct BinaryOp {
    BinaryOperator op = BinaryOperator::Add;
    Box<Expr> left, right;
    bool operator==(const BinaryOp&) const = default;
};
struct In {
    Box<Expr> left, right;
    bool operator==(const In&) const = default;
};
struct StringPredicate {
    StringPredicateOp op = StringPredicateOp::StartsWith;
    Box<Expr> left, right;
    bool operator==(const StringPredicate&) const = default;
};
struct IsNull {
    Box<Expr> operand;
    bool negated = false;
    bool operator==(const IsNull&) const = default;
};
struct FunctionCall {
    std::vector<Identifier> name;  // dotted parts, at least one
    Span name_span;
    bool distinct = false;
    std::vector<Expr> args;
    bool operator==(const FunctionCall&) const = default;
};
struct CaseBranch {
    Box<Expr> when, then;
    Span span;
    bool operator==(const CaseBranch&) const = default;
};
struct Case {
    Box<Expr> operand;  // present for `CASE x WHEN ...`
    std::vector<CaseBranch> branches;
    Box<Expr> else_expr;
    bool operator==(const Case&) const = default;
};
// Chains are large; holding them on the heap keeps every `Expr` small to move.
struct PatternPredicate {
    Box<PatternChain> pattern;  // never empty
    bool operator==(const PatternPredicate&) const = default;
};
struct ExistsSubquery {
    MatchClause body;
    bool operator==(const ExistsSubquery&) const = default;
};
struct ListLiteral {
    std::vector<Expr> items;
    bool operator==(const ListLiteral&) const = default;
};
struct ListComprehension {
    Identifier variable;
    Box<Expr> list, where, projection;  // where / projection empty when not written
    Span span;
    bool operator==(const ListComprehension&) const = default;
};
struct PatternComprehension {
    Box<PatternChain> pattern;  // never empty
    std::optional<Identifier> path_variable;  // never filled by the grammar
    Box<Expr> where, projection;              // projection always present
    Span span;
    bool operator==(const PatternComprehension&) const = default;
};
struct Quantifier {
    QuantifierKind kind = QuantifierKind::All;
    Identifier variable;
    Box<Expr> list, predicate;
    Span span;
    bool operator==(const Quantifier&) const = default;
};
struct Reduce {
    Identifier accumulator;
    Box<Expr> init;
    Identifier variable;
    Box<Expr> list, body;
    Span span;
    bool operator==(const Reduce&) const = default;
};
struct Star {
    bool operator==(const Star&) const = default;
};

// The 22 variants, in tag order 0..21.
using ExprNode =
    std::variant<Literal, Variable, Parameter, PropertyAccess, Index, Slice, Unary, BinaryOp, In,
                 StringPredicate, IsNull, FunctionCall, Case, PatternPredicate, ExistsSubquery,
                 ListLiteral, MapLiteral, ListComprehension, PatternComprehension, Quantifier,
                 Reduce, Star>;

struct Expr {
    Span span;
    ExprNode node;

    Expr() : node(Star{}) {}
    Expr(Span s, ExprNode n) : span(s), node(std::move(n)) {}
    // Builds the node in place from one of its alternatives, without an ExprNode in between.
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, ExprNode> && std::is_constructible_v<ExprNode, T>)
    Expr(Span s, T&& n) : span(s), node(std::forward<T>(n)) {}
    Expr(const Expr& other);
    Expr(Expr&&) noexcept = default;
    Expr& operator=(const Expr& other);
    Expr& operator=(Expr&& other) noexcept;
    ~Expr();

    template <class T> bool is() const { return std::holds_alternative<T>(node); }
    template <class T> const T* get_if() const { return std::get_if<T>(&node); }
    template <class T> T* get_if() { return std::get_if<T>(&node); }

    // The child on the left spine (the one a chain grows through), or null.
    const Expr* spine_child() const;
};

bool operator==(const Expr& a, const Expr& b);

// Builds a heap child.
inline Box<Expr> box(Expr&& e) { return Box<Expr>(std::move(e)); }
inline Box<Expr> box(const Expr& e) { return Box<Expr>(e); }

// Calls `f(const Expr&)` for every direct child expression, those inside patterns, maps and
// MATCH bodies included.
template <class F>
void for_each_child(const Expr& e, F&& f);

namespace detail {
template <class F>
void for_each_pattern_expr(const PatternProperties& p, F& f) {
    if (const auto* m = std::get_if<MapLiteral>(&p)) {
        for (const auto& entry : m->entries) f(*entry.value);
    }
}
template <class F>
void for_each_chain_expr(const PatternChain& c, F& f) {
    if (c.start.properties) for_each_pattern_expr(*c.start.properties, f);
    for (const auto& hop : c.hops) {
        if (hop.relationship.properties) for_each_pattern_expr(*hop.relationship.properties, f);
        if (hop.node.properties) for_each_pattern_expr(*hop.node.properties, f);
    }
}
template <class F>
void visit_box(const Box<Expr>& b, F& f) {
    if (b) f(*b);
}
}  // namespace detail

template <class F>
void for_each_child(const Expr& e, F&& f) {
    using namespace detail;
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess>) {
                visit_box(n.target, f);
            } else if constexpr (std::is_same_v<T, Index>) {
                visit_box(n.target, f), visit_box(n.index, f);
            } else if constexpr (std::is_same_v<T, Slice>) {
                visit_box(n.target, f), visit_box(n.from, f), visit_box(n.to, f);
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                visit_box(n.operand, f);
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                visit_box(n.left, f), visit_box(n.right, f);
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                for (const auto& a : n.args) f(a);
            } else if constexpr (std::is_same_v<T, Case>) {
                visit_box(n.operand, f);
                for (const auto& b : n.branches) visit_box(b.when, f), visit_box(b.then, f);
                visit_box(n.else_expr, f);
            } else if constexpr (std::is_same_v<T, PatternPredicate>) {
                for_each_chain_expr(*n.pattern, f);
            } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
                for (const auto& p : n.body.patterns) for_each_chain_expr(p.chain, f);
                visit_box(n.body.where, f);
            } else if constexpr (std::is_same_v<T, ListLiteral>) {
                for (const auto& i : n.items) f(i);
            } else if constexpr (std::is_same_v<T, MapLiteral>) {
                for (const auto& entry : n.entries) visit_box(entry.value, f);
            } else if constexpr (std::is_same_v<T, ListComprehension>) {
                visit_box(n.list, f), visit_box(n.where, f), visit_box(n.projection, f);
            } else if constexpr (std::is_same_v<T, PatternComprehension>) {
                for_each_chain_expr(*n.pattern, f);
                visit_box(n.where, f), visit_box(n.projection, f);
            } else if constexpr (std::is_same_v<T, Quantifier>) {
                visit_box(n.list, f), visit_box(n.predicate, f);
            } else if constexpr (std::is_same_v<T, Reduce>) {
                visit_box(n.init, f), visit_box(n.list, f), visit_box(n.body, f);
            }
        },
        e.node);
}

// Number of expression nodes in `e` (itself included), counted without recursion; stops
// counting once `limit` is passed.
size_t count_nodes(const Expr& e, size_t limit);

}  // namespace korvel::cypher
