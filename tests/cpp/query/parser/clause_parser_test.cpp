/*
 * Feeds Cypher text to the parser and checks the clauses it builds, the spans recorded on them and
 * the diagnostics for text it refuses. Accepted queries go through parse_ok, after which clause_at
 * picks a clause by position and expected type. Refused ones sit in a table and are compared by
 * message, code and span. Spans are half-open offsets into the query text, so editing a query
 * string means recounting the numbers next to it.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::cypher {
namespace {

// A failed parse is recorded with its rendered diagnostic but does not stop the test: the caller
// gets an empty Query, and a later clause_at on it throws because the index is out of range.
Query parse_ok(const std::string& text) {
    auto q = parse(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().render());
    return q.ok() ? std::move(*q) : Query();
}

// Both steps are checked: `at` throws on a bad index and std::get throws when the clause has
// another type. The result refers into the query, so the query must be kept in a named variable
// for as long as the clause is used.
template <class T>
const T& clause_at(const SingleQuery& q, size_t i) {
    return std::get<T>(q.clauses.at(i).node);
}

TEST(CypherClauses, StatementStructure) {
    Query q = parse_ok("RETURN 1");
    EXPECT_EQ(q.first.clauses.size(), 1u);
    EXPECT_TRUE(q.unions.empty());
    EXPECT_EQ(q.span, (Span{0, 8}));
    // Trailing semicolons, repeated or spaced out, end the statement without adding a clause.
    for (const char* same : {"RETURN 1;", "RETURN 1;;", " RETURN 1 ; ; "}) {
        Query s = parse_ok(same);
        EXPECT_EQ(s.first.clauses.size(), 1u) << same;
    }
    Query u = parse_ok("RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a");
    ASSERT_EQ(u.unions.size(), 2u);
    EXPECT_TRUE(u.unions[0].all);
    EXPECT_FALSE(u.unions[1].all);
    // A union part's span starts at its `UNION` keyword, not at the query behind it: the first
    // `RETURN` ends at 13, `UNION ALL` begins at 14 and `RETURN 2 AS a` ends at 37.
    EXPECT_EQ(u.unions[0].span, (Span{14, 37}));
    EXPECT_EQ(u.span, (Span{0, 57}));
    // A semicolon before `UNION` does not close the statement, while one before another `RETURN`
    // does, as the `RETURN 1; RETURN 2` row of the error table shows.
    EXPECT_EQ(parse_ok("RETURN 1 AS a; UNION RETURN 2 AS a").unions.size(), 1u);

    // The modifiers are matched in either case and have a fixed order: `RAW` comes before
    // `VERBOSE`. The reverse order is refused in the error table, where `RAW` is then taken for a
    // plain identifier.
    struct Explain {
        const char* in;
        bool explain, raw, verbose;
    } explains[] = {
        {"EXPLAIN RETURN 1", true, false, false},
        {"explain raw verbose RETURN 1", true, true, true},
        {"EXPLAIN VERBOSE RETURN 1", true, false, true},
        {"RETURN 1", false, false, false},
    };
    for (const auto& c : explains) {
        Query e = parse_ok(c.in);
        EXPECT_EQ(e.explain, c.explain) << c.in;
        EXPECT_EQ(e.raw, c.raw) << c.in;
        EXPECT_EQ(e.verbose, c.verbose) << c.in;
        // The statement's span takes in the `EXPLAIN` prefix, so it starts at 0 and not at the
        // first clause.
        EXPECT_EQ(e.span.start, 0u) << c.in;
    }
    // Any clause may follow any other as far as the grammar goes.
    EXPECT_EQ(parse_ok("RETURN 1 MATCH (n) RETURN n").first.clauses.size(), 3u);
}

TEST(CypherClauses, ProjectionClauses) {
    Query q = parse_ok("WITH n ORDER BY n.x DESCENDING SKIP 1 LIMIT 3 WHERE n.y > 1 RETURN DISTINCT a, b AS c");
    const auto& w = clause_at<WithClause>(q.first, 0);
    ASSERT_EQ(w.order_by.size(), 1u);
    EXPECT_TRUE(w.order_by[0].descending);
    // A sort item's span includes its direction word: `n.x` covers 16 to 19 and `DESCENDING` ends
    // at 30.
    EXPECT_EQ(w.order_by[0].span, (Span{16, 30}));
    ASSERT_TRUE(w.skip && w.limit && w.where);
    // The trailing `WHERE` belongs to the WITH clause, so the span runs on to the end of `n.y > 1`
    // at 59.
    EXPECT_EQ(w.span, (Span{0, 59}));
    const auto& r = clause_at<ReturnClause>(q.first, 1);
    EXPECT_TRUE(r.distinct);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_FALSE(r.items[0].alias);
    EXPECT_EQ(r.items[1].alias->name, "c");
    EXPECT_EQ(r.items[1].span, (Span{79, 85}));

    Query star = parse_ok("RETURN *");
    EXPECT_TRUE(clause_at<ReturnClause>(star.first, 0).items[0].expr.is<Star>());
    Query asc = parse_ok("RETURN a ORDER BY a ASC, b");
    const auto& order = clause_at<ReturnClause>(asc.first, 0).order_by;
    EXPECT_FALSE(order[0].descending);
    // An explicit `ASC` leaves the flag as it would be without it, yet still lengthens the span:
    // `a` is at 18 and `ASC` ends at 23.
    EXPECT_EQ(order[0].span, (Span{18, 23}));
    // The return span ends at the last element present, not at a closing parenthesis.
    Query paren = parse_ok("RETURN (x)");
    EXPECT_EQ(clause_at<ReturnClause>(paren.first, 0).span, (Span{0, 9}));
}

TEST(CypherClauses, UpdatingClauses) {
    Query m = parse_ok("MERGE (n:A) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n:B");
    const auto& merge = clause_at<MergeClause>(m.first, 0);
    ASSERT_EQ(merge.actions.size(), 2u);
    EXPECT_TRUE(merge.actions[0].on_create);
    EXPECT_FALSE(merge.actions[1].on_create);
    // The comma after `n.m = 2` continues the `ON MATCH` list, so `n:B` becomes its second item
    // and the merge still has two actions.
    EXPECT_EQ(merge.actions[1].items.size(), 2u);
    EXPECT_EQ(merge.span, (Span{0, 59}));

    // The token after the target picks the item type: `+=` merges properties, `:` adds labels, `=`
    // replaces the whole property map, and `.` leads to a single property. Repeated labels such as
    // `:Label:Other` stay together in one item.
    Query s = parse_ok("SET n += $props, n:Label:Other, n = {a: 1}, n.k = 2");
    const auto& set = clause_at<SetClause>(s.first, 0);
    ASSERT_EQ(set.items.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<MergeProperties>(set.items[0]));
    EXPECT_EQ(std::get<AddLabels>(set.items[1]).labels.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ReplaceProperties>(set.items[2]));
    const auto& sp = std::get<SetProperty>(set.items[3]);
    EXPECT_EQ(sp.property.key.name, "k");
    EXPECT_EQ(sp.property.span, (Span{44, 47}));
    // The target variable carries the span of the whole `n.k`, 44 to 47, and not 44 to 45 for the
    // `n` alone. Code that points at the variable through this span will underline the key as
    // well.
    EXPECT_EQ(sp.property.target->span, (Span{44, 47}));
    EXPECT_EQ(std::get<Variable>(sp.property.target->node).name.name, "n");

    Query r = parse_ok("REMOVE n.name, n:Label");
    const auto& rm = clause_at<RemoveClause>(r.first, 0);
    EXPECT_TRUE(std::holds_alternative<RemoveProperty>(rm.items[0]));
    EXPECT_TRUE(std::holds_alternative<RemoveLabels>(rm.items[1]));
    EXPECT_EQ(rm.span, (Span{0, 22}));

    Query d = parse_ok("DETACH DELETE a, b");
    EXPECT_TRUE(clause_at<DeleteClause>(d.first, 0).detach);
    EXPECT_EQ(clause_at<DeleteClause>(d.first, 0).exprs.size(), 2u);

    Query u = parse_ok("UNWIND [1, 2] AS x CREATE (a:N {v: x})-[:R]->(b), (c)");
    EXPECT_EQ(clause_at<UnwindClause>(u.first, 0).alias.name, "x");
    // A comma separates patterns, whereas a relationship chain stays in one: `(a:N {v:
    // x})-[:R]->(b)` is the first and `(c)` the second.
    EXPECT_EQ(clause_at<CreateClause>(u.first, 1).patterns.size(), 2u);

    Query f = parse_ok("foreach (x IN [1, 2] | CREATE (:N {v: x}) FOREACH (y IN x | SET y.a = 1))");
    const auto& fe = clause_at<ForeachClause>(f.first, 0);
    // The body lists direct children alone, here the `CREATE` and the inner `FOREACH`; the `SET`
    // belongs to the inner body. The span below includes the outer closing parenthesis, the last
    // of the 73 bytes.
    EXPECT_EQ(fe.body.size(), 2u);
    EXPECT_EQ(fe.span, (Span{0, 73}));
}

TEST(CypherClauses, Calls) {
    Query p = parse_ok("CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s");
    const auto& call = clause_at<CallProcedureClause>(p.first, 0);
    // The dotted name is split at its last dot: what stands before it is the namespace, the rest
    // is the procedure name.
    EXPECT_EQ(call.namespace_, "db.index.vector");
    EXPECT_EQ(call.name, "queryNodes");
    EXPECT_EQ(call.args.size(), 3u);
    ASSERT_EQ(call.yields.size(), 2u);
    EXPECT_EQ(call.yields[1].alias->name, "s");
    EXPECT_EQ(call.span, (Span{0, 68}));
    // The argument list may be left out altogether, which gives the same empty args as `()`.
    Query bare_query = parse_ok("CALL algo.wcc");
    const auto& bare = clause_at<CallProcedureClause>(bare_query.first, 0);
    EXPECT_EQ(bare.namespace_, "algo");
    EXPECT_TRUE(bare.args.empty());
    Query plain = parse_ok("call p()");
    // Without a dot the namespace is unset, so callers have to test it before reading it.
    EXPECT_FALSE(clause_at<CallProcedureClause>(plain.first, 0).namespace_);

    Query s = parse_ok("CALL { MATCH (n) RETURN n UNION RETURN 1 AS n } RETURN n");
    const auto& sub = clause_at<CallSubqueryClause>(s.first, 0);
    EXPECT_EQ(sub.query.unions.size(), 1u);
    // The inner query's span reaches up to the closing brace at 46, so it includes the blank after
    // the last `n`, which ends at 45. The clause's own span goes one further to cover the brace.
    EXPECT_EQ(sub.query.span, (Span{7, 46}));
    EXPECT_EQ(sub.span, (Span{0, 47}));
    EXPECT_TRUE(s.first.clauses[1].is<ReturnClause>());
}

// The expression tests declare a struct of the same name with an extra field. The unnamed
// namespace keeps the two apart if both tests are linked into one program.
struct ErrorCase {
    const char* in;
    DiagnosticCode code;
    const char* message;
    uint64_t s, e;
};

TEST(CypherClauses, Errors) {
    using D = DiagnosticCode;
    // Running out of input gives an empty span at the end of the text, so `EXPLAIN` reports 7 to
    // 7, but the code varies: a bare `OPTIONAL` or `SET n` is UnexpectedToken, an unclosed FOREACH
    // is UnexpectedEof. Messages name the kind of a token rather than its spelling, which is why
    // `n` appears as `identifier`. Keywords appear in canonical form: `ascending` is reported as
    // `ASC`, with a span over the nine letters written.
    const ErrorCase cases[] = {
        {"", D::UnexpectedEof, "query is empty", 0, 0},
        {" /* c */ ", D::UnexpectedEof, "query is empty", 0, 0},
        {";", D::UnexpectedEof, "query has no clauses", 0, 0},
        {"EXPLAIN", D::UnexpectedEof, "query has no clauses", 7, 7},
        {"UNION RETURN 1", D::UnexpectedEof, "query has no clauses", 0, 0},
        {"RETURN 1; RETURN 2", D::UnexpectedToken, "expected end of input, found `RETURN`", 10, 16},
        {"EXPLAIN VERBOSE RAW RETURN 1", D::UnexpectedToken,
         "expected a clause keyword, found `identifier`", 16, 19},
        {"WHERE x = 1", D::UnexpectedToken, "expected a clause keyword, found `WHERE`", 0, 5},
        {"OPTIONAL RETURN 1", D::UnexpectedToken, "expected `MATCH` after `OPTIONAL`", 9, 15},
        {"OPTIONAL", D::UnexpectedToken, "expected `MATCH` after `OPTIONAL`", 8, 8},
        {"RETURN n LIMIT 1 SKIP 2", D::UnexpectedToken, "expected a clause keyword, found `SKIP`",
         17, 21},
        {"RETURN n ORDER n", D::UnexpectedToken, "expected `BY`, found `identifier`", 15, 16},
        {"RETURN 1 AS limit", D::ReservedKeyword,
         "`LIMIT` is a reserved Cypher keyword and cannot be used as an identifier here", 12, 17},
        {"RETURN 1 AS ascending", D::ReservedKeyword,
         "`ASC` is a reserved Cypher keyword and cannot be used as an identifier here", 12, 21},
        {"UNWIND [1, 2] x", D::UnexpectedToken, "expected `AS`, found `identifier`", 14, 15},
        {"MERGE (a) ON DELETE", D::UnexpectedToken, "expected `MATCH` or `CREATE` after `ON`", 13,
         19},
        {"MERGE (a), (b)", D::UnexpectedToken, "expected a clause keyword, found `,`", 9, 10},
        {"SET n.a.b = 1", D::UnexpectedToken, "expected `=`, found `.`", 7, 8},
        {"SET n", D::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item", 5, 5},
        {"SET n + 1", D::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item", 6, 7},
        {"REMOVE n", D::UnexpectedToken, "expected `.` or `:` in REMOVE item", 8, 8},
        {"DETACH a", D::UnexpectedToken, "expected `DELETE`, found `identifier`", 7, 8},
        {"FOREACH (x IN [1] | )", D::UnexpectedToken,
         "FOREACH body must contain at least one update clause", 0, 21},
        {"FOREACH (x IN [1] | SET x.a = 1", D::UnexpectedEof,
         "unterminated FOREACH: expected `)`", 31, 31},
        {"`FOREACH` (x IN [1] | SET x.a = 1)", D::UnexpectedToken,
         "expected a clause keyword, found `identifier`", 0, 9},
        {"CALL p() YIELD *", D::UnexpectedToken, "expected identifier, found `*`", 15, 16},
        {"CALL p() YIELD a WHERE a > 1", D::UnexpectedToken,
         "expected a clause keyword, found `WHERE`", 17, 22},
        {"CALL { }", D::UnexpectedToken, "CALL subquery body must contain at least one clause", 7,
         7},
        {"CALL { RETURN 1", D::UnexpectedEof, "unterminated CALL subquery: expected `}`", 15, 15},
        {"CALL { RETURN 1; }", D::UnexpectedToken, "expected a clause keyword, found `;`", 15, 16},
        {"CALL p(1,)", D::UnexpectedToken, "expected expression, found `)`", 9, 10},
        {"CALL limit.x()", D::ReservedKeyword,
         "`LIMIT` is a reserved Cypher keyword and cannot be used as an identifier here", 5, 10},
    };
    for (const auto& c : cases) {
        auto q = parse(c.in);
        // This has to be fatal, because the diagnostic read below exists just for a failed parse.
        // It ends the whole table, while the mismatches below let the later rows run.
        ASSERT_FALSE(q.ok()) << c.in;
        EXPECT_EQ(q.error().message, c.message) << c.in;
        EXPECT_EQ(q.error().code, c.code) << c.in;
        EXPECT_EQ(q.error().span, (Span{c.s, c.e})) << c.in << ": " << q.error().render();
    }
}

TEST(CypherClauses, NamesThatAreNotReserved) {
    // Words the grammar matches by text are ordinary names; keywords in backticks are names too.
    for (const char* text : {"RETURN 1 AS index", "RETURN 1 AS yield", "RETURN 1 AS `limit`",
                             "MATCH (call:SHOW) RETURN call.drop AS foreach",
                             "RETURN explain(1)"}) {
        // Acceptance is the whole check here; what the names turn into is looked at for the quoted
        // alias below.
        parse_ok(text);
    }
    auto q = parse_ok("RETURN 1 AS `limit`");
    const auto& alias = *clause_at<ReturnClause>(q.first, 0).items[0].alias;
    // The name is stored without its backticks, so this flag is what tells the quoted word from
    // the bare one.
    EXPECT_TRUE(alias.quoted);
    EXPECT_EQ(alias.name, "limit");
    // `CREATE index = ...` is read as a CREATE INDEX statement.
    auto ci = parse("CREATE index = (a)-[:R]->(b)");
    ASSERT_FALSE(ci.ok());
    EXPECT_EQ(ci.error().message, "expected `FOR`, found `=`");
}

TEST(CypherClauses, ClauseNestingIsBounded) {
    std::string foreach_text, call_text;
    // The openers are never closed. The limit therefore has to be noticed on the way down, since a
    // parser that reached the end of the text would report an unterminated clause instead.
    for (int i = 0; i < 1000; ++i) {
        foreach_text += "FOREACH (x IN [1] | ";
        call_text += "CALL { ";
    }
    for (const std::string& text : {foreach_text, call_text}) {
        auto q = parse(text);
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error().code, DiagnosticCode::RecursionLimit);
        EXPECT_EQ(q.error().message, "FOREACH and CALL subquery nesting exceeds the limit of 64");
    }
    std::string ok = "RETURN 1";
    // The innermost `RETURN 1` adds no level, so 64 wrappers sit exactly at the limit and must
    // still parse.
    for (int i = 0; i < 64; ++i) ok = "CALL { " + ok + " }";
    parse_ok(ok);
}

}  // namespace
}  // namespace korvel::cypher
