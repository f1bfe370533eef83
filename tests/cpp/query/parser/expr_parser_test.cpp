/*
 * Pins down how expressions are parsed: the shape of the tree, the spans, the diagnostics and the
 * resource limits. Shape cases are parsed through return_expr and compared as a compact printed
 * form, while error cases are whole queries whose offsets count from the start of the text. The
 * limit tests generate their input, to show that deep nesting and runaway copying end in a
 * RecursionLimit diagnostic while very long flat chains still succeed.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::cypher {
namespace {

using testing::return_expr;
using testing::sexpr;

// Words that open a special form stay ordinary names when the rest does not fit: `any(x IN xs
// WHERE x > 0)` is a quantifier but `any(x)` a plain call, and `reduce` or `exists` alone is just
// a name. Parentheses are ambiguous in the same way: `(x)` is the bare variable, whereas
// `(n:Person)` is a node pattern and becomes an existence test.
TEST(CypherExpressions, PrecedenceAndShapes) {
    // Power binds tighter than unary minus, so `-2 ^ 2` negates 4, while `-a * b` negates first.
    // Power groups to the right and subtraction to the left. Comparisons, `IN` and `IS NULL` apply
    // from left to right on one level: `a = b IS NULL` tests the result of the comparison, and `a
    // < b < c` compares a boolean with `c` instead of meaning two joined tests.
    struct Case {
        const char* in;
        // In the printed tree `_` stands for an absent slice bound. Label tests have no form of
        // their own: `n:Person:Admin` becomes one `__label_eq` call per label, joined by And.
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3", "Add(1, Multiply(2, 3))"},
        {"a - b - c", "Subtract(Subtract(a, b), c)"},
        {"2 ^ 3 ^ 2", "Power(2, Power(3, 2))"},
        {"a OR b XOR c AND d", "Or(a, Xor(b, And(c, d)))"},
        {"-2 ^ 2", "Negate(Power(2, 2))"},
        {"-a * b", "Multiply(Negate(a), b)"},
        {"-5", "Negate(5)"},
        {"- -x", "Negate(Negate(x))"},
        {"NOT a = b", "Not(Equal(a, b))"},
        {"NOT a AND b", "And(Not(a), b)"},
        {"NOT x IS NULL", "Not(IsNull(x))"},
        {"a < b < c", "LessThan(LessThan(a, b), c)"},
        {"a + b IS NOT NULL", "IsNotNull(Add(a, b))"},
        {"a = b IS NULL", "IsNull(Equal(a, b))"},
        {"x IN [1, 2] = true", "Equal(In(x, [1, 2]), TRUE)"},
        {"s STARTS WITH 'a' OR s ENDS WITH 'b'", "Or(StartsWith(s, 'a'), EndsWith(s, 'b'))"},
        {"s CONTAINS 'x' AND t =~ 'y.*'", "And(Contains(s, 'x'), Regex(t, 'y.*'))"},
        {"a <> b AND a <= b AND a >= b", "And(And(NotEqual(a, b), LessOrEqual(a, b)), GreaterOrEqual(a, b))"},
        {"a % b / c", "Divide(Modulo(a, b), c)"},
        {"n.address.city", "Property(Property(n, address), city)"},
        {"a.b.c(1)", "a.b.c(1)"},
        {"f(x).name", "Property(f(x), name)"},
        {"[1, 2, 3][1..]", "Slice([1, 2, 3], 1, _)"},
        {"xs[0]", "Index(xs, 0)"},
        {"xs[..]", "Slice(xs, _, _)"},
        {"xs[..2]", "Slice(xs, _, 2)"},
        {"$p.key", "Property($p, key)"},
        {"count(*)", "count(*)"},
        {"count(DISTINCT x)", "count(DISTINCT x)"},
        {"f()", "f()"},
        {"count(DISTINCT *)", "count(DISTINCT *)"},
        {"n:Person:Admin", "And(__label_eq(n, 'Person'), __label_eq(n, 'Admin'))"},
        {"[x IN xs WHERE x:A | x]", "[x IN xs WHERE __label_eq(x, 'A') | x]"},
        {"(x)", "x"},
        {"(x + 1) - 1", "Subtract(Add(x, 1), 1)"},
        {"x - 1", "Subtract(x, 1)"},
        {"(n:Person)", "exists((n:Person))"},
        {"(a)-->(b)", "exists((a)-->(b))"},
        {"()-[:R]->()", "exists(()-[:R]->())"},
        {"[(a)-->(b) | b.name]", "[(a)-->(b) | b.name]"},
        {"[x IN xs]", "[x IN xs]"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"CASE WHEN a THEN 1 ELSE 2 END", "CASE WHEN a THEN 1 ELSE 2 END"},
        {"CASE x WHEN 1 THEN 'one' END", "CASE x WHEN 1 THEN 'one' END"},
        {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
        {"ANY(x IN xs WHERE x > 0)", "any(x IN xs WHERE (x > 0))"},
        {"`all`(x IN xs WHERE x)", "all(x IN xs WHERE x)"},
        {"none(x IN xs WHERE x)", "none(x IN xs WHERE x)"},
        {"single(x IN xs WHERE x)", "single(x IN xs WHERE x)"},
        {"any(x)", "any(x)"},
        {"reduce(s = 0, x IN xs | s + x)", "reduce(s = 0, x IN xs | (s + x))"},
        {"reduce(xs)", "reduce(xs)"},
        {"reduce", "reduce"},
        {"exists((a)-->(b))", "exists((a)-->(b))"},
        {"EXISTS { MATCH (a)-->(b) WHERE a.x = 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x = 1) }"},
        {"EXISTS { (a)-->(b), (b)-->(c) }", "EXISTS { MATCH (a)-->(b), (b)-->(c) }"},
        {"exists", "exists"},
        {"$0 + 1.5e3", "Add($0, 1500.0)"},
    };
    for (const auto& c : cases) {
        std::string error;
        Expr e = return_expr(c.in, &error);
        // A failed parse shows up as text in `error`, so this is tested before the tree is
        // compared.
        ASSERT_TRUE(error.empty()) << c.in << ": " << error;
        EXPECT_EQ(sexpr(e), c.tree) << c.in;
    }
}

TEST(CypherExpressions, SpansAndLabelCopies) {
    // `RETURN ` is 7 bytes.
    Expr e = return_expr("a + (b)");
    // The closing parenthesis is left out: the sum runs from `a` at 7 to the end of `b` at 13, and
    // the parenthesis itself sits at 13 to 14.
    EXPECT_EQ(e.span, (Span{7, 13}));
    EXPECT_EQ(std::get<BinaryOp>(e.node).right->span, (Span{12, 13}));
    Expr label = return_expr("n:A:B");
    // `n:A:B` becomes And of two label calls, each with its own `n`. The left call spans `n:A`, 7
    // to 10, and the whole ends at 12 after `B`.
    const auto& outer = std::get<BinaryOp>(label.node);
    EXPECT_EQ(label.span, (Span{7, 12}));
    const auto& first = std::get<FunctionCall>(outer.left->node);
    EXPECT_EQ(first.name[0].name, "__label_eq");
    // The function name does not occur in the text, so its span points at the label instead, here
    // the `A` at 9.
    EXPECT_EQ(first.name_span, (Span{9, 10}));
    EXPECT_EQ(first.args[0].span, (Span{7, 8}));
    EXPECT_EQ(outer.left->span, (Span{7, 10}));
    Expr is_null = return_expr("x IS NOT NULL");
    EXPECT_EQ(is_null.span, (Span{7, 20}));
    Expr q = return_expr("all(x IN xs WHERE x)");
    // Unlike plain parentheses, the one that closes a quantifier counts: the 20 bytes after
    // `RETURN ` end at 27.
    EXPECT_EQ(std::get<Quantifier>(q.node).span, (Span{7, 27}));
}

struct ErrorCase {
    const char* in;
    DiagnosticCode code;
    const char* message;
    uint64_t s, e;
    const char* note;  // null when none
};

// A fatal assertion in this helper returns from the helper alone: the remaining rows are skipped,
// but the calling test goes on.
void check_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        auto q = parse(c.in);
        ASSERT_FALSE(q.ok()) << c.in;
        const Diagnostic& d = q.error();
        EXPECT_EQ(d.message, c.message) << c.in;
        EXPECT_EQ(d.code, c.code) << c.in << ": " << d.render();
        EXPECT_EQ(d.span, (Span{c.s, c.e})) << c.in << ": " << d.render();
        if (c.note) {
            EXPECT_EQ(d.note.value_or("<none>"), c.note) << c.in;
        } else {
            // The note is read for the failure message alone. GoogleTest evaluates the streamed
            // part just when the check fails, which here means that a note is present.
            EXPECT_FALSE(d.note.has_value()) << c.in << ": " << *d.note;
        }
    }
}

TEST(CypherExpressions, Errors) {
    using D = DiagnosticCode;
    // Some rows show where the parser commits early. After `(x) -` it expects a relationship, so
    // the `1` in `(x) - 1` is refused where a second dash should stand, although `(x + 1) - 1`
    // subtracts. In the same way `[(` starts a pattern, so `[(1), 2]` fails inside a node pattern
    // and its note says so. A CASE without branches is blamed on the `CASE` keyword, 7 to 11, and
    // not on the `END` that came too soon.
    check_errors({
        {"RETURN", D::UnexpectedEof, "expected expression", 6, 6, nullptr},
        {"RETURN WHERE", D::UnexpectedToken, "expected expression, found `WHERE`", 7, 12, nullptr},
        {"RETURN s STARTS 'a'", D::UnexpectedToken, "expected `WITH`, found `string literal`", 16,
         19, nullptr},
        {"RETURN x IS 5", D::UnexpectedToken, "expected `NULL`, found `integer literal`", 12, 13,
         nullptr},
        {"RETURN f(a,)", D::UnexpectedToken, "expected expression, found `)`", 11, 12, nullptr},
        {"RETURN f(a", D::UnexpectedEof, "expected `)`, found `<eof>`", 10, 10,
         "while parsing function call arguments"},
        {"RETURN xs[]", D::UnexpectedToken, "expected expression, found `]`", 10, 11, nullptr},
        {"RETURN (x) - 1", D::UnexpectedToken, "expected `-`, found `integer literal`", 13, 14,
         nullptr},
        {"RETURN [(1), 2]", D::UnexpectedToken, "expected `)`, found `integer literal`", 9, 10,
         "while parsing node pattern"},
        {"RETURN [1, 2,]", D::UnexpectedToken, "expected expression, found `]`", 13, 14, nullptr},
        {"RETURN [1 2]", D::UnexpectedToken, "expected `]`, found `integer literal`", 10, 11,
         "while parsing list literal"},
        {"RETURN CASE x END", D::UnexpectedToken, "CASE must have at least one WHEN branch", 7,
         11, nullptr},
        {"RETURN CASE WHEN a THEN 1", D::UnexpectedEof, "expected `END`, found `<eof>`", 25, 25,
         "while parsing CASE expression"},
        {"RETURN any(x IN xs)", D::UnexpectedToken, "expected `WHERE`, found `)`", 18, 19,
         "while parsing list quantifier requires a WHERE predicate"},
        {"RETURN all(x IN xs WHERE x", D::UnexpectedEof, "expected `)`, found `<eof>`", 26, 26,
         "while parsing list quantifier"},
        {"RETURN ALL", D::UnexpectedToken, "expected expression, found `ALL`", 7, 10, nullptr},
        {"RETURN ALL x", D::UnexpectedToken, "expected expression, found `ALL`", 7, 10, nullptr},
        {"RETURN ALL(1)", D::UnexpectedToken,
         "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`", 7, 10,
         nullptr},
        {"RETURN reduce(s = 0 x IN xs | s)", D::UnexpectedToken,
         "expected `,`, found `identifier`", 20, 21,
         "while parsing reduce(acc = init, x IN list | expr)"},
        {"RETURN exists(n.name)", D::UnexpectedToken, "expected `(`, found `identifier`", 14, 15,
         nullptr},
        {"RETURN EXISTS { MATCH (a) ", D::UnexpectedEof, "expected `}`, found `<eof>`", 26, 26,
         nullptr},
        {"RETURN n.limit", D::ReservedKeyword,
         "`LIMIT` is a reserved Cypher keyword and cannot be used as an identifier here", 9, 14,
         "quote it as `` `LIMIT` `` to use it as a label or variable name"},
        {"RETURN {order: 1}", D::ReservedKeyword,
         "`ORDER` is a reserved Cypher keyword and cannot be used as an identifier here", 8, 13,
         "quote it as `` `ORDER` `` to use it as a label or variable name"},
        {"RETURN a != b", D::UnexpectedToken, "unexpected character `!`", 9, 10, nullptr},
    });
}

// Wraps a literal in matching parentheses: nested(2) gives `((1))`.
std::string nested(int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST(CypherExpressions, NestingLimitAndLongChains) {
    // The expression as a whole takes one level itself, so 127 parentheses reach the limit of 128
    // and one more exceeds it.
    EXPECT_TRUE(parse("RETURN " + nested(127)).ok());
    auto deep = parse("RETURN " + nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().code, DiagnosticCode::RecursionLimit);
    EXPECT_EQ(deep.error().message, "expression nesting exceeds the limit of 128");
    EXPECT_EQ(deep.error().span, (Span{7 + 128, 7 + 129}));  // the token after the last `(`
    // The depth counter is back at 0 after a success and after a failure.
    for (const std::string& text : {nested(20), nested(200), std::string("[[[[1]]]")}) {
        // The parser is built by hand because its depth has to be read after the statement has
        // been parsed. The three texts cover a success, a failure at the limit, and a failure from
        // a missing bracket far below it.
        auto tokens = lexer::tokenize("RETURN " + text);
        ASSERT_TRUE(tokens.ok());
        // The second argument is the length of the tokenized text, `RETURN ` included, and has to
        // stay in step with the string passed to tokenize.
        Parser p(std::move(*tokens), 7 + text.size());
        auto r = parser::parse_statement(p);
        (void)r;
        EXPECT_EQ(p.depth(), 0u) << text;
    }
    // Every other way to nest meets the same bound.
    for (const char* open_close : {"[]", "{}", "-x", "NO", "2^"}) {
        std::string text;
        for (int i = 0; i < 5000; ++i) {
            // The first character of each entry selects the unit to repeat. Brackets and braces
            // are left open, so the bound must strike during descent, before a missing closer
            // could be reported.
            if (open_close[0] == '[') text += "[";
            if (open_close[0] == '{') text += "{a: ";
            if (open_close[0] == '-') text += "-";
            if (open_close[0] == 'N') text += "NOT ";
            if (open_close[0] == '2') text += "2^";
        }
        text += "1";
        auto r = parse("RETURN " + text);
        ASSERT_FALSE(r.ok()) << open_close;
        EXPECT_EQ(r.error().code, DiagnosticCode::RecursionLimit) << open_close;
    }

    // A 100,000-term chain parses, prints, copies, compares and is destroyed with loops.
    std::string chain = "1";
    // Addition groups to the left, so this yields a tree 99,999 operators deep even though the
    // text has no nesting. The depth limit must not count such chains, and any recursive walk over
    // the tree would risk the stack.
    for (int i = 1; i < 100000; ++i) chain += "+1";
    std::string postfix = "x";
    // Each round adds two wrappers, a property access and an index, so this tree is 200,000 levels
    // deep.
    for (int i = 0; i < 100000; ++i) postfix += ".a[0]";
    // Each single label moves its target into the first argument of a call: a chain too.
    std::string labels = "x";
    for (int i = 0; i < 100000; ++i) labels += ":A.b";
    for (const std::string& text : {chain, postfix, labels}) {
        auto q = parse("RETURN " + text + " AS c");
        ASSERT_TRUE(q.ok()) << q.error().render();
        const Expr& e = std::get<ReturnClause>(q->first.clauses[0].node).items[0].expr;
        // From here on each step walks the whole tree: copying, comparing and printing. The
        // reference `e` points into `q`, which stays alive until the end of the iteration.
        Expr copy = e;
        EXPECT_TRUE(copy == e);
        std::string printed = to_string(copy);
        // A lower bound is enough: the output may add blanks or parentheses, but must not lose
        // terms.
        EXPECT_GE(printed.size(), text.size());
        Expr moved = std::move(copy);
        // Assigning an empty expression destroys the large tree at this point, so a recursive
        // destructor would overflow here.
        moved = Expr();
    }
}

TEST(CypherExpressions, LabelPredicateCopiesAreBounded) {
    // Each `:A:B` copies the tree built so far, which `.b` then wraps: without a bound the
    // tree doubles with every step.
    std::string text = "x";
    // Doubling alone makes at least 2^17 = 131,072 nodes after 17 rounds, so 60 rounds are far
    // beyond the bound. If the parser checked too late, it would run out of memory long before the
    // end.
    for (int i = 0; i < 60; ++i) text += ":A:B.b";
    auto r = parse("RETURN " + text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, DiagnosticCode::RecursionLimit);
    EXPECT_EQ(r.error().message, "label predicates copy more than 100000 expression nodes");
    // Ordinary label tests are far below the bound.
    EXPECT_TRUE(parse("MATCH (n) WHERE n:A:B:C AND n.x:D RETURN n").ok());
}

}  // namespace
}  // namespace korvel::cypher
