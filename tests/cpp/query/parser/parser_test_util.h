// Helpers shared by the parser tests: parse a request, pull out the first RETURN item, and a
// compact structural form of expressions for tables of expected trees.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "query/parser/grammar.h"
#include "query/parser/lexer.h"
#include "query/parser/printer.h"

namespace korvel::cypher::testing {

// The expression of `RETURN <text>`; fails the test when parsing fails.
inline Expr return_expr(const std::string& text, std::string* error = nullptr) {
    auto q = parse("RETURN " + text);
    if (!q.ok()) {
        if (error) *error = q.error().render();
        return Expr();
    }
    return std::get<ReturnClause>(q->first.clauses[0].node).items[0].expr;
}

inline const char* binary_name(BinaryOperator op) {
    static const char* const kNames[] = {
        "Add", "Subtract", "Multiply", "Divide", "Modulo", "Power", "And", "Or", "Xor", "Equal",
        "NotEqual", "LessThan", "GreaterThan", "LessOrEqual", "GreaterOrEqual", "Regex"};
    return kNames[static_cast<int>(op)];
}

// Operators as Name(a, b); leaves and other nodes by their printed text.
inline std::string sexpr(const Expr& e) {
    if (auto* b = e.get_if<BinaryOp>()) {
        return std::string(binary_name(b->op)) + "(" + sexpr(*b->left) + ", " + sexpr(*b->right) +
               ")";
    }
    if (auto* u = e.get_if<Unary>()) {
        return std::string(u->op == UnaryOp::Not ? "Not(" : "Negate(") + sexpr(*u->operand) + ")";
    }
    if (auto* i = e.get_if<In>()) return "In(" + sexpr(*i->left) + ", " + sexpr(*i->right) + ")";
    if (auto* s = e.get_if<StringPredicate>()) {
        static const char* const kNames[] = {"StartsWith", "EndsWith", "Contains"};
        return std::string(kNames[static_cast<int>(s->op)]) + "(" + sexpr(*s->left) + ", " +
               sexpr(*s->right) + ")";
    }
    if (auto* n = e.get_if<IsNull>()) {
        return std::string(n->negated ? "IsNotNull(" : "IsNull(") + sexpr(*n->operand) + ")";
    }
    if (auto* p = e.get_if<PropertyAccess>()) {
        return "Property(" + sexpr(*p->target) + ", " + p->key.name + ")";
    }
    if (auto* x = e.get_if<Index>()) {
        return "Index(" + sexpr(*x->target) + ", " + sexpr(*x->index) + ")";
    }
    if (auto* s = e.get_if<Slice>()) {
        return "Slice(" + sexpr(*s->target) + ", " + (s->from ? sexpr(*s->from) : "_") + ", " +
               (s->to ? sexpr(*s->to) : "_") + ")";
    }
    return to_string(e);
}

inline void PrintTo(const Span& s, std::ostream* os) { *os << s.to_string(); }

}  // namespace korvel::cypher::testing

namespace korvel::cypher {
inline void PrintTo(const Span& s, std::ostream* os) { *os << s.to_string(); }
}  // namespace korvel::cypher
