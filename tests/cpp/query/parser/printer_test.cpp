/*
 * Checks that expressions print to the expected text and that this text parses back to the same
 * tree. Fixed tables pin the exact output for expressions and floating-point literals. The
 * remaining tests go round the loop of tree, text and tree, starting from random trees, from long
 * runs of prefix operators and from parsed samples. Parsed trees carry source positions that
 * differ between two texts of the same expression, so clear_spans resets them before trees are
 * compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "parser_test_util.h"

namespace korvel::cypher {
namespace {

using testing::return_expr;

// Operators print with their own parentheses, so the text shows how the parser grouped them: `a +
// b * c` becomes `(a + (b * c))`. Whole floats keep a fraction, as in `1000.0` for `1e3`, so that
// they read back as floats and not as integers. A minus sign is an operator over a positive
// literal, which is why `-1` prints as `-(1)`.
TEST(CypherPrinter, Goldens) {
    struct Case {
        const char* in;
        const char* printed;
    } cases[] = {
        {"n.name", "n.name"},
        {"n.`my key`", "n.`my key`"},
        {"`a``b`.x", "`a``b`.x"},
        {"count(*)", "count(*)"},
        {"COUNT(DISTINCT n.x)", "COUNT(DISTINCT n.x)"},
        {"db.labels()", "db.labels()"},
        {"1.0", "1.0"},
        {"2.5", "2.5"},
        {"1e3", "1000.0"},
        {"0.0001", "0.0001"},
        {"123.456", "123.456"},
        {"'a\tb'", "'a\\tb'"},
        {"'it\\'s'", "'it\\'s'"},
        {"\"say \\\"hi\\\" \\\\ \\n\\r\"", "'say \"hi\" \\\\ \\n\\r'"},
        {"NOT a AND b", "(NOT (a) AND b)"},
        {"x IS NOT NULL", "(x IS NOT NULL)"},
        {"s STARTS WITH 'a'", "(s STARTS WITH 'a')"},
        {"s ENDS WITH 'a'", "(s ENDS WITH 'a')"},
        {"x IN [1, 2]", "(x IN [1, 2])"},
        {"a+b", "(a + b)"},
        {"a + b * c", "(a + (b * c))"},
        {"(a + b) * c", "((a + b) * c)"},
        {"NOT x = 1", "NOT ((x = 1))"},
        {"-1", "-(1)"},
        {"xs[1..3]", "xs[1..3]"},
        {"xs[..3]", "xs[..3]"},
        {"xs[1..]", "xs[1..]"},
        {"n:Person", "__label_eq(n, 'Person')"},
        {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE (x > 1) | (x * 2)]"},
        {"[x IN xs]", "[x IN xs]"},
        {"CASE WHEN a THEN 1 ELSE 2 END", "CASE WHEN a THEN 1 ELSE 2 END"},
        {"CASE x WHEN 1 THEN 'a' END", "CASE x WHEN 1 THEN 'a' END"},
        {"{b: 1, a: 2}", "{b: 1, a: 2}"},
        {"{}", "{}"},
        {"[(a)-[:R*2..]->(b:L {k: $v}) | b.k]", "[(a)-[:R*2..]->(b:L {k: $v}) | b.k]"},
        {"[(a)-[:R*1..5]->(b) WHERE a.x | b]", "[(a)-[:R*1..5]->(b) WHERE a.x | b]"},
        {"exists((a)<-[r]-())", "exists((a)<-[r]-())"},
        {"EXISTS { (a)-->(b) WHERE a.x > 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x > 1) }"},
        {"EXISTS { MATCH p = shortestPath((a)-[*]-(b)) }", "EXISTS { MATCH p = (a)-[*..]-(b) }"},
        {"reduce(s = 0, x IN xs | s + x)", "reduce(s = 0, x IN xs | (s + x))"},
        {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
        {"$param", "$param"},
        {"TRUE OR false XOR null", "(TRUE OR (FALSE XOR NULL))"},
        {"a =~ 'x' AND b <> c", "((a =~ 'x') AND (b <> c))"},
        // Prefix operators where "-({})" would read back as another tree.
        {"-a - b", "((-(a)) - b)"},
        {"-p - -q", "((-(p)) - -(q))"},
        {"-a + b", "(-(a) + b)"},
        {"-1 - b", "(-(1) - b)"},
        {"(-2) ^ 2", "((-(2)) ^ 2)"},
        {"(NOT a) = b", "((NOT (a)) = b)"},
        {"(NOT a) IS NULL", "((NOT (a)) IS NULL)"},
        {"(-a).x", "(-(a)).x"},
        {"(-a)[0]", "(-(a))[0]"},
        {"--a", "- -a"},
        {"NOT -a", "NOT -a"},
        {"-NOT a", "-NOT a"},
        {"(- -a) ^ b", "((- -a) ^ b)"},
        {"(NOT -a) + b", "((NOT -a) + b)"},
        {"- -a + b", "(- -a + b)"},
        // An open upper bound is written out before a parameter map, which would read as it.
        {"[(a)-[*2..4294967295 $p]->(b) | b]", "[(a)-[*2..4294967295 $p]->(b) | b]"},
        {"[(a)-[*..4294967295 $p]->(b) | b]", "[(a)-[*..4294967295 $p]->(b) | b]"},
        {"[(a)-[*2..]->(b) | b]", "[(a)-[*2..]->(b) | b]"},
    };
    for (const auto& c : cases) {
        std::string error;
        Expr e = return_expr(c.in, &error);
        // On a parse error return_expr fills in the message and returns an empty expression, so
        // the message is checked before the result is printed.
        ASSERT_TRUE(error.empty()) << c.in << ": " << error;
        EXPECT_EQ(to_string(e), c.printed) << c.in;
    }
}

// Whole values below 2^63 print all their digits; from there on the shortest digits that identify
// the value are padded with zeros, so 2^63 prints as 9223372036854776000.0. The input
// 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is already ...992 before
// printing.
TEST(CypherPrinter, AnyFloatPrints) {
    struct Case {
        double v;
        // Null for values whose positional text runs to hundreds of digits; these are checked by
        // reading the text back.
        const char* text;
    } cases[] = {
        {3.0, "3.0"},
        {-2.0, "-2.0"},
        {0.5, "0.5"},
        {-0.25, "-0.25"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {9007199254740993.0, "9007199254740992.0"},
        {9223372036854774784.0, "9223372036854774784.0"},
        // At and beyond 2^63 no i64 conversion takes place.
        {9223372036854775808.0, "9223372036854776000.0"},
        {-9223372036854775808.0, "-9223372036854776000.0"},
        {1e20, "100000000000000000000.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::denorm_min(), nullptr},
        {std::numeric_limits<double>::max(), nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        format_literal(out, LiteralValue(c.v));
        if (c.text) {
            EXPECT_EQ(out, c.text) << c.v;
        } else {
            // Very large and very small values print positionally and read back exactly.
            auto back = lexer::tokenize(out);
            ASSERT_TRUE(back.ok()) << out;
            // The whole text must be one number token. An exponent or a stray character that split
            // it would show up here, before the value is compared exactly.
            ASSERT_EQ(back->size(), 1u);
            EXPECT_EQ((*back)[0].number(), c.v);
        }
    }
}

// ---- random expression trees --------------------------------------------------------------

void clear_spans(Expr& e);

// Resets the positions in a pattern chain: the chain itself, its nodes, relationships, names and
// property maps. Map values are full expressions, so this function and clear_spans call each
// other, which is why clear_spans is declared ahead of it.
void clear_chain(PatternChain& c) {
    auto node = [](NodePattern& n) {
        n.span = {};
        if (n.variable) n.variable->span = {};
        for (auto& l : n.labels.names) l.span = {};
        if (n.properties) {
            if (auto* m = std::get_if<MapLiteral>(&*n.properties)) {
                m->span = {};
                // The value is dereferenced without a check, so a map entry must hold an
                // expression. Optional children go through clear_box instead.
                for (auto& entry : m->entries) entry.key.span = {}, clear_spans(*entry.value);
            } else {
                std::get<PropertiesParameter>(*n.properties).span = {};
            }
        }
    };
    c.span = {};
    node(c.start);
    for (auto& hop : c.hops) {
        auto& r = hop.relationship;
        r.span = {};
        if (r.variable) r.variable->span = {};
        for (auto& t : r.types) t.span = {};
        if (r.properties) {
            if (auto* m = std::get_if<MapLiteral>(&*r.properties)) {
                m->span = {};
                for (auto& entry : m->entries) entry.key.span = {}, clear_spans(*entry.value);
            } else {
                std::get<PropertiesParameter>(*r.properties).span = {};
            }
        }
        node(hop.node);
    }
}

// An empty box stands for a part that was not written, such as the upper bound in `xs[1..]` or a
// missing ELSE, and is left alone.
void clear_box(Box<Expr>& b) {
    if (b) clear_spans(*b);
}

// Test trees are shallow, so plain recursion is fine here.
void clear_spans(Expr& e) {
    // Positions are kept in two places, on the expression and inside many of the node types, and
    // both have to be reset.
    e.span = {};
    std::visit(
        [](auto& n) {
            using T = std::decay_t<decltype(n)>;
            // The chain of type tests has no final else, so node types without a branch, such as
            // literals, parameters and stars, pass through untouched. A new node type with
            // children or a span of its own would compile without a branch here, and its positions
            // would then remain in the trees being compared.
            if constexpr (std::is_same_v<T, Variable>) {
                n.name.span = {};
            } else if constexpr (std::is_same_v<T, PropertyAccess>) {
                n.span = {}, n.key.span = {}, clear_box(n.target);
            } else if constexpr (std::is_same_v<T, Index>) {
                clear_box(n.target), clear_box(n.index);
            } else if constexpr (std::is_same_v<T, Slice>) {
                clear_box(n.target), clear_box(n.from), clear_box(n.to);
            } else if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull>) {
                clear_box(n.operand);
            } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, In> ||
                                 std::is_same_v<T, StringPredicate>) {
                clear_box(n.left), clear_box(n.right);
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                n.name_span = {};
                for (auto& part : n.name) part.span = {};
                for (auto& a : n.args) clear_spans(a);
            } else if constexpr (std::is_same_v<T, Case>) {
                clear_box(n.operand), clear_box(n.else_expr);
                for (auto& b : n.branches) b.span = {}, clear_box(b.when), clear_box(b.then);
            } else if constexpr (std::is_same_v<T, PatternPredicate>) {
                clear_chain(*n.pattern);
            } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
                // The body is a MATCH clause with its own span, and each of its paths has a span
                // apart from that of its chain.
                n.body.span = {};
                for (auto& p : n.body.patterns) {
                    p.span = {};
                    if (p.path_variable) p.path_variable->span = {};
                    clear_chain(p.chain);
                }
                clear_box(n.body.where);
            } else if constexpr (std::is_same_v<T, ListLiteral>) {
                for (auto& i : n.items) clear_spans(i);
            } else if constexpr (std::is_same_v<T, MapLiteral>) {
                n.span = {};
                for (auto& entry : n.entries) entry.key.span = {}, clear_box(entry.value);
            } else if constexpr (std::is_same_v<T, ListComprehension>) {
                n.span = {}, n.variable.span = {};
                clear_box(n.list), clear_box(n.where), clear_box(n.projection);
            } else if constexpr (std::is_same_v<T, PatternComprehension>) {
                n.span = {};
                clear_chain(*n.pattern);
                clear_box(n.where), clear_box(n.projection);
            } else if constexpr (std::is_same_v<T, Quantifier>) {
                n.span = {}, n.variable.span = {}, clear_box(n.list), clear_box(n.predicate);
            } else if constexpr (std::is_same_v<T, Reduce>) {
                n.span = {}, n.accumulator.span = {}, n.variable.span = {};
                clear_box(n.init), clear_box(n.list), clear_box(n.body);
            }
        },
        e.node);
}

// Builds random trees in the shapes the printer renders unambiguously. Two shapes are left out
// because the grammar cannot read their printed text back: a list literal whose first item
// prints with a leading `(` (read as a pattern comprehension) and an EXISTS subquery first
// inside an operator's parentheses (read as a node pattern).
class TreeGen {
public:
    // One generator is made per seed, so the seed in a failure message is enough to rebuild the
    // tree. The standard library's distributions are not specified bit for bit, so another library
    // may build a different tree from the same seed.
    explicit TreeGen(uint32_t seed) : rng_(seed) {}

    // Depth falls by one at each level, and at zero the choice is limited to the first five cases,
    // which have no children, so the recursion ends. Spine says that the result will be the first
    // operand of an operator; the EXISTS case is the one that looks at it.
    Expr expr(int depth, bool spine = false) {
        int pick = depth <= 0 ? int(below(5)) : int(below(25));
        switch (pick) {
            // Numbers are generated without a sign, here and in random_float. A literal -5 would
            // read back as a negation applied to 5, which is a different tree.
            case 0: return lit(Literal{LiteralValue(int64_t(below(1000000)))});
            case 1: return lit(Literal{LiteralValue(random_float())});
            case 2: return lit(Literal{LiteralValue(random_string())});
            case 3: return lit(Literal{below(3) == 0 ? LiteralValue(std::monostate{})
                                                     : LiteralValue(below(2) == 0)});
            case 4: return below(2) ? make(Variable{ident()}) : make(Parameter{param_name()});
            case 5: return make(PropertyAccess{box(expr(depth - 1, true)), ident(), {}});
            case 6: return make(Index{box(expr(depth - 1, true)), box(expr(depth - 1))});
            case 7:
                return make(Slice{box(expr(depth - 1, true)), maybe(depth - 1),
                                  maybe(depth - 1)});
            case 8:
                return make(Unary{below(2) ? UnaryOp::Not : UnaryOp::Negate,
                                  box(expr(depth - 1, true))});
            case 9:
            case 10:
                // The number is cast straight to the enum, so it must match the count of binary
                // operators. Two case labels share this branch, which makes binary operators twice
                // as likely as other forms.
                return make(BinaryOp{BinaryOperator(below(16)), box(expr(depth - 1, true)),
                                     box(expr(depth - 1))});
            case 11: return make(In{box(expr(depth - 1, true)), box(expr(depth - 1))});
            case 12:
                return make(StringPredicate{StringPredicateOp(below(3)),
                                            box(expr(depth - 1, true)), box(expr(depth - 1))});
            case 13: return make(IsNull{box(expr(depth - 1, true)), below(2) == 0});
            case 14: {
                FunctionCall f;
                // `__label_eq` is the name that a label test such as `n:Person` prints under, so
                // it has to read back as an ordinary call.
                static const char* const kNames[] = {"f", "count", "toUpper", "__label_eq"};
                f.name.push_back(Identifier{kNames[below(4)], {}, false});
                if (below(3) == 0) f.name.push_back(Identifier{"sub", {}, false});
                f.distinct = below(4) == 0;
                // One call in five takes a lone star as its argument; the others take none, one or
                // two expressions. DISTINCT is drawn separately, so it also occurs with a star and
                // with an empty argument list.
                if (below(5) == 0) {
                    f.args.push_back(make(Star{}));
                } else {
                    for (uint32_t i = below(3); i-- > 0;) f.args.push_back(expr(depth - 1));
                }
                return make(std::move(f));
            }
            case 15: {
                Case c;
                if (below(2)) c.operand = box(expr(depth - 1));
                // A CASE gets at least one WHEN branch, while its operand and ELSE are optional.
                for (uint32_t i = 1 + below(2); i-- > 0;) {
                    c.branches.push_back(CaseBranch{box(expr(depth - 1)), box(expr(depth - 1)), {}});
                }
                if (below(2)) c.else_expr = box(expr(depth - 1));
                return make(std::move(c));
            }
            case 16: return make(PatternPredicate{Box<PatternChain>(chain(depth - 1))});
            case 17: {
                // `(EXISTS { ...} IN xs)` and `-(EXISTS {...})` start like the node pattern `(v {...})`.
                if (spine) return make(Variable{ident()});
                MatchClause m;
                for (uint32_t i = 1 + below(2); i-- > 0;) {
                    PathPattern p;
                    p.chain = chain(depth - 1);
                    if (below(3) == 0) p.path_variable = ident();
                    m.patterns.push_back(std::move(p));
                }
                if (below(2)) m.where = box(expr(depth - 1));
                return make(ExistsSubquery{std::move(m)});
            }
            case 18: {
                ListLiteral l;
                for (uint32_t i = below(4); i-- > 0;) {
                    Expr item = expr(depth - 1);
                    // Only the first item matters, because only it follows the `[`. If `a + b` is
                    // drawn first it would print as `[(a + b)`, so a variable takes its place; the
                    // same expression is kept in a later position.
                    if (l.items.empty() && prints_with_paren(item)) item = make(Variable{ident()});
                    l.items.push_back(std::move(item));
                }
                return make(std::move(l));
            }
            case 19: return make(map(depth - 1));
            case 20:
                return make(ListComprehension{ident(), box(expr(depth - 1)), maybe(depth - 1),
                                              maybe(depth - 1), {}});
            case 21:
                return make(PatternComprehension{Box<PatternChain>(chain(depth - 1)), std::nullopt, maybe(depth - 1),
                                                 box(expr(depth - 1)), {}});
            case 22:
                return make(Quantifier{QuantifierKind(below(4)), ident(), box(expr(depth - 1)),
                                       box(expr(depth - 1)), {}});
            case 23:
                return make(Reduce{ident(), box(expr(depth - 1)), ident(), box(expr(depth - 1)),
                                   box(expr(depth - 1)), {}});
            // Reached when 24 is drawn, one more than the highest case label.
            default: return make(Star{});
        }
    }

private:
    // Gives 0 to n - 1 inclusive. n must be at least 1, since n - 1 would wrap around to the
    // largest value.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    // Follows the leftmost operands down from e, because the first character printed may come from
    // a nested expression. For `(a + b).x` the property access passes the search on to the
    // addition, which prints its own parenthesis, so the answer is true. For `a.x` the walk ends
    // at the variable and the answer is false.
    static bool prints_with_paren(const Expr& e) {
        const Expr* cur = &e;
        while (const Expr* below = cur->spine_child()) {
            if (cur->is<BinaryOp>() || cur->is<In>() || cur->is<StringPredicate>() ||
                cur->is<IsNull>()) {
                return true;
            }
            cur = below;
        }
        return false;
    }

    template <class T>
    Expr make(T node) {
        // Nodes are built with empty spans, here and in the trailing `{}` of the initialisers,
        // which is the state clear_spans brings a parsed tree to.
        return Expr(Span{}, ExprNode(std::move(node)));
    }
    Expr lit(Literal l) { return make(std::move(l)); }
    Box<Expr> maybe(int depth) { return below(2) ? box(expr(depth)) : Box<Expr>(); }

    double random_float() {
        // Four kinds of value: whole numbers, exact binary fractions, magnitudes scaled by powers
        // of two from -100 to 99, which print with long runs of digits, and arbitrary doubles
        // below a million.
        switch (below(4)) {
            case 0: return double(below(100000));
            case 1: return double(below(1000000)) / 1024.0;
            case 2: return std::ldexp(double(1 + below(1000)), int(below(200)) - 100);
            default: return std::uniform_real_distribution<double>(0, 1e6)(rng_);
        }
    }

    std::string random_string() {
        static const char* const kPieces[] = {"a", "'", "\"", "\\", "\t", "\n",
                                              "\r", "é", "中", "`", " "};
        std::string s;
        for (uint32_t i = below(6); i-- > 0;) {
            uint32_t k = below(12);
            // The pieces are C strings, which cannot carry a NUL, so the twelfth choice appends
            // that byte directly. Choices 0 to 10 index the eleven pieces.
            if (k == 11) {
                s += '\0';
            } else {
                s += kPieces[k];
            }
        }
        return s;
    }

    Identifier ident() {
        static const char* const kPlain[] = {"a", "n", "x1", "_y", "Person", "score"};
        static const char* const kQuoted[] = {"my var", "limit", "a`b", "é", "MATCH"};
        // One name in four comes from the list that has to be written in backquotes: names with a
        // space, a backquote or a non-ASCII letter, and keywords. The last member marks them as
        // quoted.
        if (below(4) == 0) return Identifier{kQuoted[below(5)], {}, true};
        return Identifier{kPlain[below(6)], {}, false};
    }

    std::string param_name() {
        static const char* const kNames[] = {"p", "0", "1a", "props", "_"};
        return kNames[below(5)];
    }

    MapLiteral map(int depth) {
        MapLiteral m;
        // Keys are drawn independently and may repeat, so the text must keep duplicate entries and
        // their order.
        for (uint32_t i = below(3); i-- > 0;) m.entries.push_back(MapEntry{ident(), box(expr(depth))});
        return m;
    }

    std::optional<PatternProperties> properties(int depth) {
        switch (below(3)) {
            case 0: return std::nullopt;
            case 1: return PatternProperties(PropertiesParameter{param_name(), {}});
            default: return PatternProperties(map(depth));
        }
    }

    NodePattern node(int depth) {
        NodePattern n;
        if (below(2)) n.variable = ident();
        for (uint32_t i = below(3); i-- > 0;) n.labels.names.push_back(ident());
        // The choice between `:` and `|` shows only between two labels. With one label or none the
        // text could not carry the flag, and the tree would not read back equal.
        n.labels.any_of = n.labels.names.size() > 1 && below(2);
        n.properties = properties(depth);
        return n;
    }

    RangeBound bound() {
        return below(3) == 0 ? RangeBound::param(param_name()) : RangeBound::literal(below(6));
    }

    PatternChain chain(int depth) {
        PatternChain c;
        c.start = node(depth);
        for (uint32_t i = below(3); i-- > 0;) {
            PatternHop hop;
            auto& r = hop.relationship;
            r.direction = Direction(below(3));
            if (below(2)) r.variable = ident();
            for (uint32_t t = below(3); t-- > 0;) r.types.push_back(ident());
            if (below(2)) {
                VariableLength len{bound(), bound()};
                if (below(3) == 0) len.max = RangeBound::literal(kUnboundedLength);
                // The parser rejects a literal range whose upper bound is below its lower one, so
                // bounds drawn as 5 and 2 are swapped to `*2..5`. A range with a parameter in it
                // has no known order and is left as drawn.
                if (len.min.kind == RangeBound::Kind::Literal &&
                    len.max.kind == RangeBound::Kind::Literal && len.max.value < len.min.value) {
                    std::swap(len.min, len.max);
                }
                r.length = len;
            }
            r.properties = properties(depth);
            hop.node = node(depth);
            c.hops.push_back(std::move(hop));
        }
        return c;
    }

    std::mt19937 rng_;
};

TEST(CypherPrinter, RandomTreesReadBackEqual) {
    for (uint32_t seed = 0; seed < 3000; ++seed) {
        TreeGen gen(seed);
        Expr tree = gen.expr(4);
        std::string text = to_string(tree);
        std::string error;
        Expr back = return_expr(text, &error);
        ASSERT_TRUE(error.empty()) << "seed " << seed << ": " << text << "\n" << error;
        // The generated tree has empty spans already, so only the parsed one needs clearing.
        clear_spans(back);
        ASSERT_TRUE(back == tree) << "seed " << seed << ": " << text << "\nread back as "
                                  << to_string(back);
        // Printing is a function of the tree: the text of the read-back tree is the same.
        EXPECT_EQ(to_string(back), text) << "seed " << seed;
    }
}

// Runs of prefix operators as long as the parser accepts read back from their text, within
// the nesting limit, and on the left of every operator.
TEST(CypherPrinter, PrefixRunsReadBackEqual) {
    std::mt19937 rng(7);
    for (size_t length : {1, 2, 3, 63, 64, 100, 127}) {
        for (const char* operand : {"a", "1", "a.x", "(a + b)"}) {
            std::string source;
            // The space after each minus keeps the operators apart in the source, and mixing in
            // NOT covers the changes from one prefix operator to the other.
            for (size_t i = 0; i < length; ++i) source += rng() % 2 ? "NOT " : "- ";
            source += operand;
            // The run is tried alone and then as the left operand of a power, a subtraction, a
            // property access and a null test. In these the parentheses decide the tree: `NOT x =
            // 1` negates the comparison, whereas `(NOT a) = b` compares a negation.
            for (std::string text : {source, "(" + source + ") ^ c", "(" + source + ") - c",
                                     "(" + source + ").k", "(" + source + ") IS NULL"}) {
                // At 127 operators no nesting level is left for any parentheses.
                if (length == 127 && (text != source || operand[0] == '(')) continue;
                std::string error;
                Expr first = return_expr(text, &error);
                ASSERT_TRUE(error.empty()) << text << ": " << error;
                // The printed text has to stay within the nesting limit as well. Runs are
                // therefore printed flat, `- -a` and not `-(-(a))`; a parenthesis for each
                // operator would add a level every time.
                std::string printed = to_string(first);
                Expr second = return_expr(printed, &error);
                ASSERT_TRUE(error.empty()) << text << " -> " << printed << ": " << error;
                clear_spans(first);
                clear_spans(second);
                EXPECT_TRUE(first == second) << text << " -> " << printed;
            }
        }
    }
}

// Starts from trees built by the parser, so forms that are rewritten on the way in, such as the
// label test `n:A:B`, are covered too. The last sample uses the same word as a quoted map key and
// as a bare property name after the dot.
TEST(CypherPrinter, ParsedGoldensReadBackEqual) {
    for (const char* in : {"count(*)", "NOT a AND b", "1000.0", "'a\\tb\\'c\\\\'",
                           "[(a)-[:R*1..5]->(b) | b]", "n:A:B", "xs[1..][..2][0]",
                           "CASE x WHEN 1 THEN 'a' ELSE NULL END", "{`limit`: $p}.limit"}) {
        Expr first = return_expr(in);
        // The text is taken before the spans are cleared, and the two trees are compared once both
        // have lost their positions.
        Expr second = return_expr(to_string(first));
        clear_spans(first);
        clear_spans(second);
        EXPECT_TRUE(first == second) << in << " -> " << to_string(first);
    }
}

}  // namespace
}  // namespace korvel::cypher
