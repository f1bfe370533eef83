/*
 * Turns expression and pattern trees back into query text by appending to one string that the
 * caller owns. format_expr is the centre: it gathers the left spine of nested nodes, asks
 * prefix_styles how the prefix operators on it must look, then writes the opening texts from the
 * outside in, the bottom node, and the closing texts from the inside out. Right operands, later
 * arguments and expressions inside patterns go back through format_expr, so recursion grows with
 * those and not with the length of a left chain. The levels used for prefix operators have to
 * agree with the parser, or printed text would read back as another tree.
 */
#include "query/parser/printer.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace korvel::cypher {

namespace {

const char* quantifier_name(QuantifierKind k) {
    switch (k) {
        case QuantifierKind::All: return "all";
        case QuantifierKind::Any: return "any";
        case QuantifierKind::None: return "none";
        case QuantifierKind::Single: return "single";
    }
    // Reached only for a value outside the enumerators; the switch has no default.
    return "all";
}

const char* string_predicate_text(StringPredicateOp op) {
    switch (op) {
        case StringPredicateOp::StartsWith: return "STARTS WITH";
        case StringPredicateOp::EndsWith: return "ENDS WITH";
        case StringPredicateOp::Contains: return "CONTAINS";
    }
    return "CONTAINS";
}

// NaN and the infinities are dealt with first, so shortest_decimal is given finite values only.
// The ".0" on integral values keeps the float 2.0 apart from the integer 2, which format_literal
// prints without a point.
void format_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // Integral values print their integer digits and ".0". Below 2^63 the conversion to i64 is
    // exact; at or above it the shortest round-trip digits padded with zeros give the same
    // text form without an out-of-range conversion.
    if (v == std::trunc(v) && std::fabs(v) < 9223372036854775808.0) {
        out += std::to_string(static_cast<int64_t>(v));
        out += ".0";
        return;
    }
    ShortestDecimal d = shortest_decimal(v);
    if (d.negative) out += '-';
    append_plain_decimal(out, d);
}

// Escapes the quote, the backslash and three control characters; other bytes are copied as they
// are, so multi-byte UTF-8 text passes through unchanged. The text it's prints as 'it\'s'.
void format_string(std::string& out, const std::string& s) {
    out += '\'';
    for (char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    out += '\'';
}

void format_bound(std::string& out, const RangeBound& b) {
    if (b.kind == RangeBound::Kind::Literal) {
        out += std::to_string(b.value);
    } else {
        out += '$';
        out += b.parameter;
    }
}

// Writes what follows the `*`, which format_relationship has already printed. 1 to unbounded gives
// `..`, 3 to 3 gives `3`, 2 to unbounded gives `2..`, and 1 to 5 gives `1..5`.
void format_length(std::string& out, const VariableLength& l) {
    using BK = RangeBound::Kind;
    bool min_lit = l.min.kind == BK::Literal, max_lit = l.max.kind == BK::Literal;
    bool unbounded = max_lit && l.max.value == kUnboundedLength;
    if (min_lit && l.min.value == 1 && unbounded) {
        out += "..";
    } else if (min_lit && max_lit && l.min.value == l.max.value) {
        format_bound(out, l.min);
    } else {
        format_bound(out, l.min);
        out += "..";
        if (!unbounded) format_bound(out, l.max);
    }
}

// The first name brings the colon and later ones the separator, so A and B with "|" print as
// `:A|B` and an empty list leaves no stray colon.
void format_identifiers(std::string& out, const std::vector<Identifier>& ids, const char* sep) {
    for (size_t i = 0; i < ids.size(); ++i) {
        out += i == 0 ? ":" : sep;
        format_identifier(out, ids[i]);
    }
}

// Writes a call up to its first argument. The closing parenthesis comes from spine_suffix, so the
// two must be used as a pair.
void format_call_name(std::string& out, const FunctionCall& f) {
    for (size_t i = 0; i < f.name.size(); ++i) {
        if (i) out += '.';
        out += f.name[i].name;
    }
    out += '(';
    if (f.distinct) out += "DISTINCT ";
}

// Text before and after the spine child of a chain node: `(` ... ` + right)`, ... `.key`,
// `f(` ... `, b)`.
void spine_prefix(std::string& out, const Expr& e) {
    // Property access, index and slice add nothing here because all their text follows the child.
    if (const auto* f = e.get_if<FunctionCall>()) {
        format_call_name(out, *f);
    } else if (const auto* u = e.get_if<Unary>()) {
        out += u->op == UnaryOp::Not ? "NOT (" : "-(";
    } else if (e.is<BinaryOp>() || e.is<In>() || e.is<StringPredicate>() || e.is<IsNull>()) {
        out += '(';
    }
}

// Closes what spine_prefix opened. For `a + b` the prefix gave `(`, the child `a`, and this adds `
// + b)`.
void spine_suffix(std::string& out, const Expr& e) {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, PropertyAccess>) {
                out += '.';
                format_identifier(out, n.key);
            } else if constexpr (std::is_same_v<T, Index>) {
                out += '[';
                // A missing child prints as nothing instead of being dereferenced; the same test
                // guards the other child expressions.
                if (n.index) format_expr(out, *n.index);
                out += ']';
            } else if constexpr (std::is_same_v<T, Slice>) {
                out += '[';
                // An absent bound leaves its side of the dots empty, as in `xs[1..]`.
                if (n.from) format_expr(out, *n.from);
                out += "..";
                if (n.to) format_expr(out, *n.to);
                out += ']';
            } else if constexpr (std::is_same_v<T, Unary>) {
                out += ')';
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                out += ' ';
                if constexpr (std::is_same_v<T, BinaryOp>) out += binary_operator_text(n.op);
                if constexpr (std::is_same_v<T, In>) out += "IN";
                if constexpr (std::is_same_v<T, StringPredicate>) {
                    out += string_predicate_text(n.op);
                }
                out += ' ';
                if (n.right) format_expr(out, *n.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, IsNull>) {
                out += n.negated ? " IS NOT NULL)" : " IS NULL)";
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                // The first argument is the spine child and is already printed, so the rest start
                // at index 1. A call without arguments gets only the closing parenthesis.
                for (size_t i = 1; i < n.args.size(); ++i) {
                    out += ", ";
                    format_expr(out, n.args[i]);
                }
                out += ')';
            }
        },
        e.node);
}

// A node whose spine child, if it has one, is printed by the caller.
void format_leaf(std::string& out, const Expr& e) {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Literal>) {
                format_literal(out, n.value);
            } else if constexpr (std::is_same_v<T, Variable>) {
                format_identifier(out, n.name);
            } else if constexpr (std::is_same_v<T, Parameter>) {
                out += '$';
                out += n.name;
            } else if constexpr (std::is_same_v<T, Case>) {
                out += "CASE";
                // The comma operator keeps both the space and the operand under the one `if`.
                if (n.operand) out += ' ', format_expr(out, *n.operand);
                for (const auto& b : n.branches) {
                    out += " WHEN ";
                    if (b.when) format_expr(out, *b.when);
                    out += " THEN ";
                    if (b.then) format_expr(out, *b.then);
                }
                if (n.else_expr) out += " ELSE ", format_expr(out, *n.else_expr);
                out += " END";
            } else if constexpr (std::is_same_v<T, PatternPredicate>) {
                out += "exists(";
                format_chain(out, *n.pattern);
                out += ')';
            } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
                out += "EXISTS { ";
                format_match(out, n.body);
                out += " }";
            } else if constexpr (std::is_same_v<T, ListLiteral>) {
                out += '[';
                format_expr_list(out, n.items);
                out += ']';
            } else if constexpr (std::is_same_v<T, MapLiteral>) {
                format_map(out, n);
            } else if constexpr (std::is_same_v<T, ListComprehension>) {
                out += '[';
                format_identifier(out, n.variable);
                out += " IN ";
                if (n.list) format_expr(out, *n.list);
                // Both parts are optional here, so the shortest form is `[x IN xs]`. A pattern
                // comprehension, by contrast, always prints its bar.
                if (n.where) out += " WHERE ", format_expr(out, *n.where);
                if (n.projection) out += " | ", format_expr(out, *n.projection);
                out += ']';
            } else if constexpr (std::is_same_v<T, PatternComprehension>) {
                out += '[';
                format_chain(out, *n.pattern);
                if (n.where) out += " WHERE ", format_expr(out, *n.where);
                out += " | ";
                if (n.projection) format_expr(out, *n.projection);
                out += ']';
            } else if constexpr (std::is_same_v<T, Quantifier>) {
                out += quantifier_name(n.kind);
                out += '(';
                format_identifier(out, n.variable);
                out += " IN ";
                if (n.list) format_expr(out, *n.list);
                out += " WHERE ";
                if (n.predicate) format_expr(out, *n.predicate);
                out += ')';
            } else if constexpr (std::is_same_v<T, Reduce>) {
                out += "reduce(";
                format_identifier(out, n.accumulator);
                out += " = ";
                if (n.init) format_expr(out, *n.init);
                out += ", ";
                format_identifier(out, n.variable);
                out += " IN ";
                if (n.list) format_expr(out, *n.list);
                out += " | ";
                if (n.body) format_expr(out, *n.body);
                out += ')';
            } else if constexpr (std::is_same_v<T, Star>) {
                out += '*';
            } else {
                // A chain node without its spine child (never built by the grammar).
                spine_prefix(out, e);
                spine_suffix(out, e);
            }
        },
        e.node);
}

// How a node of a left spine prints when it is a prefix operator. Printed as "-({})" or
// "NOT ({})", a prefix operator would read back wrongly in three places, so there it differs:
// - a run of two or more prefix operators prints flat ("- -x", "NOT -x"): nested parentheses
//   would cost the parser two nesting levels per operator instead of one, so a long run the
//   parser accepted could not be read back;
// - a run that is the left operand of an operator binding at least as tightly as the run's
//   loosest operator, or the target of a property access, index or slice, is wrapped in
//   parentheses, else that operator or postfix would read back inside the run;
// - a lone `-(v)` before a binary minus is wrapped too: `(v) - ...` reads back as a pattern.
struct PrefixStyle {
    // A flat operator is written by flat_prefix and has no closing text, so format_expr must skip
    // its suffix as well.
    bool flat = false;
    // Set only on the outermost operator of a run, where one pair of parentheses encloses the
    // whole run. It can be combined with `flat`, as in `(- -x).k`.
    bool wrapped = false;
};

// The level the operand of a prefix operator is parsed at: infix operators at or above it
// bind inside the operand.
int operand_level(const Unary& u) { return u.op == UnaryOp::Negate ? 13 : 7; }

// Uses the same scale as operand_level, where a higher number binds tighter; run_wrapped compares
// the two, so they must be changed together.
int binary_level(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Or: return 1;
        case BinaryOperator::Xor: return 3;
        case BinaryOperator::And: return 5;
        case BinaryOperator::Add:
        case BinaryOperator::Subtract: return 9;
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide:
        case BinaryOperator::Modulo: return 11;
        case BinaryOperator::Power: return 13;
        default: return 7;  // comparisons and =~
    }
}

// Whether a prefix run whose loosest operand level is `loosest` needs parentheses as the spine
// child of `parent`; `lone_variable`: the run is one operator on a variable.
bool run_wrapped(const Expr& parent, int loosest, bool lone_variable) {
    if (parent.is<PropertyAccess>() || parent.is<Index>() || parent.is<Slice>()) return true;
    if (const auto* b = parent.get_if<BinaryOp>()) {
        // With `-x` on the left, `^` has 13 >= 13 and gives `((-(x)) ^ y)`, while `*` has only 11
        // and gives `(-(x) * y)`. With `NOT a` on the left, `=` has 7 >= 7 and wraps, but AND has
        // 5 and does not.
        return binary_level(b->op) >= loosest || (lone_variable && b->op == BinaryOperator::Subtract);
    }
    // These bind at the comparison level 7, so a run is wrapped only if it contains a NOT; a run
    // of minus signs alone has 13.
    if (parent.is<In>() || parent.is<StringPredicate>() || parent.is<IsNull>()) return 7 >= loosest;
    // What remains, such as a call around its first argument, already delimits the run with its
    // own text.
    return false;
}

// `chain` runs from the outermost node inwards and `bottom` is the node below its last entry. The
// result has one style for each chain entry at the same index. The outer loop jumps from the end
// of one run to the next, so each node is visited a bounded number of times.
std::vector<PrefixStyle> prefix_styles(const std::vector<const Expr*>& chain, const Expr& bottom) {
    std::vector<PrefixStyle> styles(chain.size());
    for (size_t i = 0; i < chain.size();) {
        if (!chain[i]->is<Unary>()) {
            ++i;
            continue;
        }
        size_t end = i;
        // Starts at the tightest operand level, and a single NOT lowers it: the run `- NOT x` has
        // levels 13 and 7, so its loosest is 7.
        int loosest = 13;
        for (; end < chain.size(); ++end) {
            const auto* u = chain[end]->get_if<Unary>();
            if (!u) break;
            loosest = std::min(loosest, operand_level(*u));
        }
        // The node right under the run: the next chain entry, or `bottom` if the run reaches the
        // end of the chain.
        const Expr& operand = end < chain.size() ? *chain[end] : bottom;
        if (end - i >= 2) {
            for (size_t k = i; k < end; ++k) styles[k].flat = true;
        }
        // A run at the top of the expression has no parent that could bind into it, so it is never
        // wrapped. Otherwise `chain[i - 1]` is not a Unary, since it would have belonged to this
        // run.
        if (i > 0) styles[i].wrapped = run_wrapped(*chain[i - 1], loosest, end - i == 1 && operand.is<Variable>());
        i = end;
    }
    return styles;
}

// The operator text of a prefix operator printed flat; `next` is what follows it.
void flat_prefix(std::string& out, const Expr& e, const Expr* next) {
    if (e.get_if<Unary>()->op == UnaryOp::Not) {
        out += "NOT ";
        return;
    }
    // Before a NOT no space is needed, so that pair prints as `-NOT x`.
    out += '-';
    const auto* u = next ? next->get_if<Unary>() : nullptr;
    if (u && u->op == UnaryOp::Negate) out += ' ';  // "- -x", never "--x"
}

}  // namespace

// The table is indexed by the enumerator's numeric value, so its order must match the declaration
// of BinaryOperator. A new operator needs a new entry and a higher limit in the check below, or it
// prints as "?".
const char* binary_operator_text(BinaryOperator op) {
    static const char* const kText[] = {"+",   "-",  "*",  "/",  "%", "^", "AND", "OR",
                                        "XOR", "=", "<>", "<", ">", "<=", ">=", "=~"};
    auto i = static_cast<size_t>(op);
    return i < 16 ? kText[i] : "?";
}

// Keeps the quoting the name was given. Inside backquotes each backquote is doubled, so a name of
// a, backquote, b is written with two of them in the middle.
void format_identifier(std::string& out, const Identifier& id) {
    if (!id.quoted) {
        out += id.name;
        return;
    }
    out += '`';
    for (char c : id.name) {
        out += c;
        if (c == '`') out += '`';
    }
    out += '`';
}

void format_literal(std::string& out, const LiteralValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                format_float(out, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                format_string(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "TRUE" : "FALSE";
            } else {
                // Any alternative not named above ends up here, so a new kind of literal would
                // print as NULL until it gets its own branch.
                out += "NULL";
            }
        },
        v);
}

// For `(a + b).k` the chain is the property access and then the addition, with `a` at the bottom.
// The prefixes give an empty text and `(`, the leaf `a`, and the suffixes ` + b)` and `.k`.
void format_expr(std::string& out, const Expr& e) {
    // Walk the left spine with a loop: prefixes top-down, the bottom node, suffixes bottom-up.
    std::vector<const Expr*> chain;
    const Expr* cur = &e;
    // The bottom node stays out of `chain`; for an expression without a spine the chain is empty
    // and only format_leaf prints.
    while (const Expr* below = cur->spine_child()) {
        chain.push_back(cur);
        cur = below;
    }
    std::vector<PrefixStyle> styles = prefix_styles(chain, *cur);
    for (size_t i = 0; i < chain.size(); ++i) {
        if (styles[i].wrapped) out += '(';
        if (styles[i].flat) {
            // The last chain entry is followed by the bottom node, which is not in `chain`.
            flat_prefix(out, *chain[i], i + 1 < chain.size() ? chain[i + 1] : cur);
        } else {
            spine_prefix(out, *chain[i]);
        }
    }
    format_leaf(out, *cur);
    // Counts down with an unsigned index: the test is made before the decrement, so the body sees
    // size - 1 down to 0. The wrapping parenthesis was written before the prefix and therefore
    // closes after the suffix.
    for (size_t i = chain.size(); i-- > 0;) {
        if (!styles[i].flat) spine_suffix(out, *chain[i]);
        if (styles[i].wrapped) out += ')';
    }
}

void format_expr_list(std::string& out, const std::vector<Expr>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        format_expr(out, items[i]);
    }
}

void format_map(std::string& out, const MapLiteral& m) {
    out += '{';
    for (size_t i = 0; i < m.entries.size(); ++i) {
        if (i) out += ", ";
        format_identifier(out, m.entries[i].key);
        out += ": ";
        if (m.entries[i].value) format_expr(out, *m.entries[i].value);
    }
    out += '}';
}

void format_properties(std::string& out, const PatternProperties& p) {
    if (const auto* param = std::get_if<PropertiesParameter>(&p)) {
        out += '$';
        out += param->name;
    } else {
        format_map(out, std::get<MapLiteral>(p));
    }
}

// Properties bring their own leading space, so a node with only a map prints as `( {k: 1})`.
void format_node(std::string& out, const NodePattern& n) {
    out += '(';
    if (n.variable) format_identifier(out, *n.variable);
    format_identifiers(out, n.labels.names, n.labels.any_of ? "|" : ":");
    if (n.properties) out += ' ', format_properties(out, *n.properties);
    out += ')';
}

void format_relationship(std::string& out, const RelationshipPattern& r) {
    out += r.direction == Direction::Left ? "<-" : "-";
    // Brackets appear only if there is something to put in them, so a bare relationship prints as
    // `-->`, `<--` or `--`.
    if (r.variable || !r.types.empty() || r.length || r.properties) {
        out += '[';
        if (r.variable) format_identifier(out, *r.variable);
        format_identifiers(out, r.types, "|");
        if (r.length) {
            out += '*';
            format_length(out, *r.length);
            // "*2.. $p" reads back with `$p` as the upper bound: the open one is written out.
            if (out.ends_with("..") && r.properties && std::holds_alternative<PropertiesParameter>(*r.properties)) {
                // parse_range_bound accepts exactly this value as its largest, so the range reads
                // back as open. A map needs no such care, because `{` cannot start a bound.
                out += std::to_string(kUnboundedLength);
            }
        }
        if (r.properties) out += ' ', format_properties(out, *r.properties);
        out += ']';
    }
    out += r.direction == Direction::Right ? "->" : "-";
}

void format_chain(std::string& out, const PatternChain& c) {
    format_node(out, c.start);
    for (const auto& hop : c.hops) {
        format_relationship(out, hop.relationship);
        format_node(out, hop.node);
    }
}

void format_path(std::string& out, const PathPattern& p) {
    if (p.path_variable) format_identifier(out, *p.path_variable), out += " = ";
    format_chain(out, p.chain);
}

// format_leaf also uses this for the body of `EXISTS { ... }`, so a WHERE in there comes back to
// format_expr.
void format_match(std::string& out, const MatchClause& m) {
    out += m.optional ? "OPTIONAL MATCH " : "MATCH ";
    for (size_t i = 0; i < m.patterns.size(); ++i) {
        if (i) out += ", ";
        format_path(out, m.patterns[i]);
    }
    if (m.where) out += " WHERE ", format_expr(out, *m.where);
}

std::string to_string(const Expr& e) {
    std::string out;
    format_expr(out, e);
    return out;
}

}  // namespace korvel::cypher
