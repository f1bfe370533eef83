/*
 * Parses MATCH statements and checks the pattern trees that come out, from three sides: the text
 * they print back as, the fields and source spans they record, and the diagnostics for malformed
 * patterns. Valid inputs go through parse_ok, which reports a failure with its rendered
 * diagnostic, and first_match then reaches the clause under test. Spans are half-open byte offsets
 * into the whole statement, so a change to an input text moves the numbers expected for it.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::cypher {
namespace {

// The query must have a first clause and it must be a MATCH, as std::get throws for another kind.
// The result refers into q, so callers keep the query in a named variable while they use it.
const MatchClause& first_match(const Query& q) {
    return std::get<MatchClause>(q.first.clauses[0].node);
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure the
// caller goes on with an empty Query.
Query parse_ok(const std::string& text) {
    auto q = parse(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().render());
    return q.ok() ? std::move(*q) : Query();
}

TEST(CypherPatterns, ChainsPrintBackTheirShape) {
    // The printed pattern shows variables, labels, separators, types, ranges and directions.
    struct Case {
        const char* in;
        // The expected text is a normal form, not an echo of the input. A missing lower bound
        // becomes 1, so `*..4` prints as `*1..4`; `*` and `*1..` both print as `*..`; and equal
        // literal bounds shrink, so `*3..3` prints as `*3`. Equal parameters do not: `*$n` prints
        // as `*$n..$n`.
        const char* printed;
    } cases[] = {
        {"(a)-[:KNOWS|:LIKES]->(b)", "(a)-[:KNOWS|LIKES]->(b)"},
        {"(a)-[:KNOWS|LIKES]->(b)", "(a)-[:KNOWS|LIKES]->(b)"},
        {"(n:A:B)", "(n:A:B)"},
        {"(n:A|B)", "(n:A|B)"},
        {"(a)<-[r]-(b)", "(a)<-[r]-(b)"},
        {"(a)-[r]-(b)", "(a)-[r]-(b)"},
        {"(a)<--(b)--(c)-->(d)", "(a)<--(b)--(c)-->(d)"},
        {"(a)-[*]->(b)", "(a)-[*..]->(b)"},
        {"(a)-[*1..]->(b)", "(a)-[*..]->(b)"},
        {"(a)-[*3]->(b)", "(a)-[*3]->(b)"},
        {"(a)-[*2..]->(b)", "(a)-[*2..]->(b)"},
        {"(a)-[*..4]->(b)", "(a)-[*1..4]->(b)"},
        {"(a)-[*2..4]->(b)", "(a)-[*2..4]->(b)"},
        {"(a)-[*0..]->(b)", "(a)-[*0..]->(b)"},
        {"(a)-[*3..3]->(b)", "(a)-[*3]->(b)"},
        {"(a)-[*$n]->(b)", "(a)-[*$n..$n]->(b)"},
        {"(a)-[*..$m]->(b)", "(a)-[*1..$m]->(b)"},
        {"(a)-[*$lo..2]->(b)", "(a)-[*$lo..2]->(b)"},
        {"(a)-[*$lo..]->(b)", "(a)-[*$lo..]->(b)"},
        {"(n $props)", "(n $props)"},
        {"(n {name: 'x', n: 1})", "(n {name: 'x', n: 1})"},
        {"({name: 'x'})", "( {name: 'x'})"},
        {"()", "()"},
        {"(`my var`:`La``bel`)", "(`my var`:`La``bel`)"},
        {"(a)-[r:T*2 {w: 1}]->(b)", "(a)-[r:T*2 {w: 1}]->(b)"},
        {"(n {})", "(n {})"},
    };
    for (const auto& c : cases) {
        Query q = parse_ok(std::string("MATCH ") + c.in + " RETURN 1");
        std::string out;
        format_path(out, first_match(q).patterns[0]);
        EXPECT_EQ(out, c.printed) << c.in;
    }
}

TEST(CypherPatterns, RecordsAndSpans) {
    Query q = parse_ok("MATCH (a), p = (b)-->(c) WHERE a.x = 1");
    const MatchClause& m = first_match(q);
    ASSERT_EQ(m.patterns.size(), 2u);
    EXPECT_EQ(m.patterns[1].path_variable->name, "p");
    // The path starts at its variable `p`, byte 11, while the chain inside it starts at `(b)`,
    // byte 15. Both end at 24, just after `(c)`. The clause span runs on through WHERE to 38, the
    // end of the text.
    EXPECT_EQ(m.patterns[1].span, (Span{11, 24}));
    EXPECT_EQ(m.patterns[1].chain.span, (Span{15, 24}));
    EXPECT_EQ(m.span, (Span{0, 38}));
    const RelationshipPattern& rel = m.patterns[1].chain.hops[0].relationship;
    EXPECT_EQ(rel.direction, Direction::Right);
    EXPECT_EQ(rel.span, (Span{18, 21}));

    Query opt = parse_ok("OPTIONAL MATCH (a)");
    EXPECT_TRUE(first_match(opt).optional);
    // The clause span begins at OPTIONAL, not at MATCH.
    EXPECT_EQ(first_match(opt).span, (Span{0, 18}));

    struct PathCase {
        const char* in;
        PathKind kind;
        bool has_variable;
    } paths[] = {
        {"p = shortestPath((a)-[*]-(b))", PathKind::ShortestPath, true},
        {"ALLSHORTESTPATHS((a)-[*]-(b))", PathKind::AllShortestPaths, false},
        {"shortestpath((a)-[*]-(b))", PathKind::ShortestPath, false},
        {"(a)-[*]-(b)", PathKind::Plain, false},
    };
    for (const auto& c : paths) {
        Query pq = parse_ok(std::string("MATCH ") + c.in);
        const PathPattern& path = first_match(pq).patterns[0];
        EXPECT_EQ(path.kind, c.kind) << c.in;
        EXPECT_EQ(path.path_variable.has_value(), c.has_variable) << c.in;
        EXPECT_EQ(path.chain.hops.size(), 1u) << c.in;
    }
    // The shortest-path wrapper's closing parenthesis is not part of the path's span.
    Query sq = parse_ok("MATCH shortestPath((a)--(b))");
    EXPECT_EQ(first_match(sq).patterns[0].span, (Span{6, 27}));

    Query range = parse_ok("MATCH (a)-[*]->(b)");
    const auto& len = *first_match(range).patterns[0].chain.hops[0].relationship.length;
    // A bare `*` is stored as explicit bounds, from 1 to the unbounded marker, so code reading the
    // length needs no special case for absent bounds.
    EXPECT_EQ(len.min, RangeBound::literal(1));
    EXPECT_EQ(len.max, RangeBound::literal(kUnboundedLength));
}

TEST(CypherPatterns, Errors) {
    using D = DiagnosticCode;
    struct Case {
        const char* in;
        D code;
        const char* message;
        // Start and end of the expected span. Some errors cover a whole construct: for
        // `(a)<-[r]->(b)` it is 9 to 16, the full arrow. A bad range such as `*5..2` is reported
        // at the `*` alone, 11 to 12. Errors at the end of the input have an empty span at the
        // text's length, trailing space included, hence 10 to 10 for `MATCH p = `.
        uint64_t s, e;
        const char* note;
    } cases[] = {
        {"MATCH", D::UnexpectedEof, "expected `(`, found `<eof>`", 5, 5, nullptr},
        {"MATCH (a)-[:KNOWS:LIKES]->(b)", D::UnexpectedToken, "expected `]`, found `:`", 17, 18,
         "while parsing relationship pattern"},
        {"MATCH (n:A:B|C)", D::UnexpectedToken,
         "cannot mix ':' (all-of) and '|' (any-of) label separators", 12, 13, nullptr},
        {"MATCH (n:A|B:C)", D::UnexpectedToken,
         "cannot mix '|' (any-of) and ':' (all-of) label separators", 12, 13, nullptr},
        {"MATCH (n:A|:B)", D::UnexpectedToken, "expected identifier, found `:`", 11, 12, nullptr},
        {"MATCH (a)<-[r]->(b)", D::UnexpectedToken, "relationship cannot be both `<-` and `->`",
         9, 16, nullptr},
        {"MATCH (a)<-->(b)", D::UnexpectedToken, "relationship cannot be both `<-` and `->`", 9,
         13, nullptr},
        {"MATCH (a)-[*..0]->(b)", D::InvalidNumber, "invalid variable-length range *1..0", 11, 12,
         nullptr},
        {"MATCH (a)-[*5..2]->(b)", D::InvalidNumber, "invalid variable-length range *5..2", 11,
         12, nullptr},
        {"MATCH (a)-[*4294967296]->(b)", D::InvalidNumber,
         "variable-length bound 4294967296 does not fit in u32", 12, 22, nullptr},
        {"MATCH (n {a: 1,})", D::UnexpectedToken, "expected identifier, found `}`", 15, 16,
         nullptr},
        {"MATCH (n {a: 1 b: 2})", D::UnexpectedToken, "expected `}`, found `identifier`", 15, 16,
         "while parsing map literal"},
        {"MATCH (n {order: 1})", D::ReservedKeyword,
         "`ORDER` is a reserved Cypher keyword and cannot be used as an identifier here", 10, 15,
         "quote it as `` `ORDER` `` to use it as a label or variable name"},
        {"MATCH (MATCH)", D::ReservedKeyword,
         "`MATCH` is a reserved Cypher keyword and cannot be used as an identifier here", 7, 12,
         "quote it as `` `MATCH` `` to use it as a label or variable name"},
        {"MATCH (n:Person", D::UnexpectedEof, "expected `)`, found `<eof>`", 15, 15,
         "while parsing node pattern"},
        {"MATCH `shortestPath`((a)-->(b))", D::UnexpectedToken,
         "expected `(`, found `identifier`", 6, 20, nullptr},
        {"MATCH (a) - (b)", D::UnexpectedToken, "expected `-`, found `(`", 12, 13, nullptr},
        {"MATCH p = ", D::UnexpectedEof, "expected `(`, found `<eof>`", 10, 10, nullptr},
    };
    for (const auto& c : cases) {
        auto q = parse(c.in);
        // Must be fatal for the test, since error() is read next and has meaning only when parsing
        // failed.
        ASSERT_FALSE(q.ok()) << c.in;
        const Diagnostic& d = q.error();
        EXPECT_EQ(d.message, c.message) << c.in;
        EXPECT_EQ(d.code, c.code) << c.in;
        EXPECT_EQ(d.span, (Span{c.s, c.e})) << c.in << " " << d.render();
        // A null note in the table means that no note is expected; both sides are turned into an
        // empty string for the comparison.
        EXPECT_EQ(d.note.value_or(""), c.note ? c.note : "") << c.in;
    }
}

}  // namespace
}  // namespace korvel::cypher
