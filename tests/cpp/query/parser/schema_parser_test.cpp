/*
 * Feeds schema statements (indexes, vector and fulltext indexes, constraints, SHOW and DROP) to
 * the parser and checks both the clause it builds and the diagnostic it gives when it refuses one.
 * The accepting tests go through a helper that parses a statement, expects a single clause of a
 * given type and hands back a copy. The rejecting test walks a table of inputs with the exact
 * message, code and note. A last test covers sole_schema_command, which picks out a parsed query
 * that is nothing but one schema command. Spans are byte offsets into the statement with an
 * exclusive end.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::cypher {
namespace {

// T must be default constructible, since a failed parse or a clause of another type yields T{}.
// The caller's own checks then run on those defaults, so one bad statement can show up as several
// failures, the first of them carrying the statement text.
template <class T>
T parse_sole(const std::string& text) {
    // The result is a copy of the clause because q, which owns the parsed tree, is destroyed on
    // return.
    auto q = parse(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().render());
    // EXPECT records the failure but does not leave the function, and gtest's ASSERT macros cannot
    // be used in one that returns a value. This explicit return is what keeps q-> from being
    // reached after a failed parse.
    if (!q.ok()) return T{};
    EXPECT_EQ(q->first.clauses.size(), 1u);
    const T* c = q->first.clauses[0].get_if<T>();
    EXPECT_NE(c, nullptr) << text;
    return c ? *c : T{};
}

TEST(CypherSchema, ShowAndDrop) {
    // Keywords match in any letter case, and the singular and plural forms mean the same. A false
    // indexes flag stands for SHOW CONSTRAINTS.
    EXPECT_TRUE(parse_sole<Show>("show indexes").indexes);
    EXPECT_TRUE(parse_sole<Show>("SHOW INDEX").indexes);
    EXPECT_FALSE(parse_sole<Show>("SHOW Constraint").indexes);
    EXPECT_EQ(parse_sole<Show>("SHOW CONSTRAINTS").span, (Span{0, 16}));

    // FULLTEXT leaves no separate clause type behind: both forms parse to DropIndex. The name's
    // span covers only the name itself: "DROP FULLTEXT INDEX " is 20 characters, so ft sits at 20
    // to 22.
    auto a = parse_sole<DropIndex>("DROP FULLTEXT INDEX ft");
    auto b = parse_sole<DropIndex>("DROP INDEX ft");
    EXPECT_EQ(a.name, (Identifier{"ft", Span{20, 22}, false}));
    EXPECT_EQ(b.name.name, "ft");
    EXPECT_FALSE(a.if_exists);
    auto e = parse_sole<DropIndex>("drop index `my idx` if exists");
    EXPECT_TRUE(e.if_exists);
    EXPECT_TRUE(e.name.quoted);
    // The clause span runs through the trailing IF EXISTS, and the back quotes count towards it:
    // the quoted name takes 8 characters, from 11 to 19, and the statement ends at 29.
    EXPECT_EQ(e.span, (Span{0, 29}));
    // Unlike FULLTEXT, VECTOR selects a clause type of its own.
    auto v = parse_sole<DropVectorIndex>("DROP VECTOR INDEX emb IF EXISTS");
    EXPECT_EQ(v.name.name, "emb");
    EXPECT_TRUE(v.if_exists);
    EXPECT_EQ(v.span, (Span{0, 31}));
}

TEST(CypherSchema, CreateVectorIndexAndOptions) {
    auto c = parse_sole<CreateVectorIndex>(
        "CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 384 "
        "WITH {r: 32, l_build: 64, alpha: 1, quantization: INT8}");
    EXPECT_EQ(c.name.name, "emb");
    EXPECT_EQ(c.label.name, "Doc");
    EXPECT_EQ(c.property.name, "embedding");
    EXPECT_EQ(c.metric, Metric::Cosine);
    EXPECT_EQ(c.dimension, 384u);
    EXPECT_EQ(c.options.r, 32u);
    EXPECT_EQ(c.options.l_build, 64u);
    // alpha is written as the integer 1 here and still becomes a float. Exact comparison works
    // because 1.0 and the 1.25 used further down have exact binary representations.
    EXPECT_EQ(c.options.alpha, 1.0f);
    EXPECT_EQ(c.options.quantization, Quantization::Int8);
    // The first string literal is 71 characters and the second 55, so the span must end after the
    // closing brace at 126.
    EXPECT_EQ(c.span.end, 126u);

    auto plain = parse_sole<CreateVectorIndex>(
        "create vector index v if not exists on :L(p) metric EUCLIDEAN dimension 4294967295");
    EXPECT_TRUE(plain.if_not_exists);
    EXPECT_EQ(plain.metric, Metric::Euclidean);
    // 4294967295 is the largest unsigned 32-bit value and must be accepted; the Errors test
    // rejects the next number up.
    EXPECT_EQ(plain.dimension, 4294967295u);
    // Leaving out WITH gives the same options as a default-constructed value, so callers see no
    // difference between the two.
    EXPECT_EQ(plain.options, VectorIndexOptions{});

    // Options left out stay nullopt, while quantization falls back to None. A repeated key is not
    // an error and the last one wins: {r: 1, r: 2} gives 2. Option names ignore case, as {R: 8}
    // shows.
    struct Opt {
        const char* with;
        VectorIndexOptions want;
    } opts[] = {
        {"{R: 8}", {8, std::nullopt, std::nullopt, Quantization::None}},
        {"{r: 1, r: 2}", {2, std::nullopt, std::nullopt, Quantization::None}},
        {"{alpha: 1.25, quantization: none}", {std::nullopt, std::nullopt, 1.25f,
                                               Quantization::None}},
    };
    for (const auto& o : opts) {
        auto r = parse_sole<CreateVectorIndex>(
            std::string("CREATE VECTOR INDEX v ON :L(p) METRIC dot DIMENSION 0 WITH ") + o.with);
        EXPECT_EQ(r.options, o.want) << o.with;
        // The parser accepts a dimension of 0, so any lower limit on it has to be enforced
        // elsewhere.
        EXPECT_EQ(r.dimension, 0u);
    }
}

TEST(CypherSchema, ConstraintsAndIndexes) {
    auto u = parse_sole<CreateConstraint>(
        "CREATE CONSTRAINT uniq_email FOR (u:User) REQUIRE u.email IS UNIQUE");
    EXPECT_EQ(u.name->name, "uniq_email");
    EXPECT_EQ(u.label.name, "User");
    ASSERT_EQ(u.properties.size(), 1u);
    EXPECT_EQ(u.properties[0].name, "email");
    EXPECT_EQ(u.span, (Span{0, 67}));
    // The older ON ... ASSERT spelling builds the same clause as FOR ... REQUIRE. The two keywords
    // go together: the Errors test rejects FOR followed by ASSERT.
    auto pair = parse_sole<CreateConstraint>(
        "CREATE CONSTRAINT ON (u:User) ASSERT (u.a, u.b) IS UNIQUE");
    EXPECT_FALSE(pair.name);
    EXPECT_EQ(pair.properties.size(), 2u);
    // The property is read through x although the pattern declares u. The parser does not compare
    // the two variables, and the test checks just the property name, a.
    auto other_var = parse_sole<CreateConstraint>(
        "CREATE CONSTRAINT IF NOT EXISTS FOR (u:User) REQUIRE (x.a) IS UNIQUE");
    EXPECT_TRUE(other_var.if_not_exists);
    EXPECT_EQ(other_var.properties[0].name, "a");

    // Both the :Label(property) form and the FOR ... ON (variable.property) form fill the same
    // label and property fields. The index name is optional, so test it before reading through it.
    auto i1 = parse_sole<CreateIndex>("CREATE INDEX ON :User(email)");
    EXPECT_FALSE(i1.name);
    EXPECT_EQ(i1.label.name, "User");
    EXPECT_EQ(i1.property.name, "email");
    auto i2 = parse_sole<CreateIndex>("CREATE INDEX idx IF NOT EXISTS FOR (u:User) ON (u.email)");
    EXPECT_EQ(i2.name->name, "idx");
    EXPECT_TRUE(i2.if_not_exists);
    EXPECT_EQ(i2.property.name, "email");
    EXPECT_EQ(i2.span, (Span{0, 56}));

    auto ft = parse_sole<CreateFulltextIndex>("CREATE FULLTEXT INDEX ft ON :Note(title, body)");
    EXPECT_EQ(ft.properties.size(), 2u);
    EXPECT_EQ(ft.span, (Span{0, 46}));
}

TEST(CypherSchema, Errors) {
    using D = DiagnosticCode;
    // Messages name the kind of token found, not its text, so manhattan is reported as
    // `identifier`. A missing metric, DIMENSION or option value at the end of input gives
    // UnexpectedEof, but a bare SHOW gives UnexpectedToken. An unknown option name is printed in
    // lower case (Beam becomes beam), whereas an unknown quantization keeps its spelling (Int4).
    struct Case {
        const char* in;
        D code;
        const char* message;
        const char* note;
    } cases[] = {
        {"SHOW TABLES", D::UnexpectedToken,
         "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier`", nullptr},
        {"SHOW", D::UnexpectedToken,
         "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found end of input", nullptr},
        {"DROP INDEX x IF NOT EXISTS", D::UnexpectedToken, "expected `EXISTS`, found `NOT`",
         nullptr},
        {"DROP VECTOR x", D::UnexpectedToken, "expected `INDEX`, found `identifier`", nullptr},
        {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC dot DIMENSION 384 "
         "WITH {quantization: int8}",
         D::UnexpectedToken, "int8 quantization requires METRIC cosine", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC 'cosine' DIMENSION 3", D::UnexpectedToken,
         "expected a metric (cosine, dot, or euclidean), found `string literal`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC manhattan DIMENSION 3", D::UnexpectedToken,
         "expected a metric (cosine, dot, or euclidean), found `identifier`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC", D::UnexpectedEof,
         "expected a metric (cosine, dot, or euclidean), found end of input", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 4294967296", D::InvalidNumber,
         "DIMENSION must be a non-negative integer that fits in u32, got 4294967296", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 1.5", D::UnexpectedToken,
         "expected DIMENSION integer, found `float literal`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION", D::UnexpectedEof,
         "expected DIMENSION integer, found end of input", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {beam: 8}",
         D::UnexpectedToken,
         "unknown vector-index option `beam` (expected r, l_build, alpha, or quantization)",
         nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {Beam: 8}",
         D::UnexpectedToken,
         "unknown vector-index option `beam` (expected r, l_build, alpha, or quantization)",
         nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {quantization: 'int8'}",
         D::UnexpectedToken, "expected identifier, found `string literal`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {quantization: Int4}",
         D::UnexpectedToken, "unknown quantization `Int4` (expected none or int8)", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {}", D::UnexpectedToken,
         "expected identifier, found `}`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {r: 'x'}",
         D::UnexpectedToken, "expected r integer, found `string literal`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {alpha: x}",
         D::UnexpectedToken, "expected alpha number, found `identifier`", nullptr},
        {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3 WITH {l_build:",
         D::UnexpectedEof, "expected l_build integer, found end of input", nullptr},
        {"CREATE VECTOR INDEX v :L(p) METRIC cosine DIMENSION 3", D::UnexpectedToken,
         "expected `ON`, found `:`", "while parsing vector-index target"},
        {"CREATE VECTOR INDEX v ON :L(1) METRIC cosine DIMENSION 3", D::UnexpectedToken,
         "expected identifier, found `integer literal`", "vector-index property goes in parentheses"},
        {"CREATE FULLTEXT INDEX f ON :L(1)", D::UnexpectedToken,
         "expected identifier, found `integer literal`",
         "fulltext-index properties go in parentheses"},
        {"CREATE FULLTEXT INDEX f :L(p)", D::UnexpectedToken, "expected `ON`, found `:`",
         "while parsing fulltext-index target"},
        {"CREATE INDEX i IF EXISTS ON :L(p)", D::UnexpectedToken,
         "expected `NOT`, found `identifier`", "while parsing `IF NOT EXISTS`"},
        {"CREATE CONSTRAINT FOR (u:User) ASSERT u.a IS UNIQUE", D::UnexpectedToken,
         "expected `REQUIRE`, found `identifier`", nullptr},
        {"CREATE CONSTRAINT FOR (u:User) REQUIRE u.a UNIQUE", D::UnexpectedToken,
         "expected `IS`, found `identifier`", "while parsing constraint requires `IS UNIQUE`"},
        {"CREATE CONSTRAINT FOR (u:User) REQUIRE (u.a, u.b IS UNIQUE", D::UnexpectedToken,
         "expected `)`, found `IS`", "while parsing constraint property list"},
        {"CREATE INDEX `idx` FOR (u:User) ON (u.email)", D::UnexpectedToken,
         "expected `FOR`, found `identifier`", nullptr},
        {"CREATE INDEX FOR (u:User) (u.email)", D::UnexpectedToken, "expected `ON`, found `(`",
         "while parsing index requires `ON (n.prop)`"},
        {"CREATE INDEX ON :User(email", D::UnexpectedEof, "expected `)`, found `<eof>`",
         "while parsing index target"},
    };
    for (const auto& c : cases) {
        auto q = parse(c.in);
        // ASSERT is needed here because the lines below read q.error(), which is there only when
        // parsing failed. It also ends the whole test, so later cases do not run.
        ASSERT_FALSE(q.ok()) << c.in;
        EXPECT_EQ(q.error().message, c.message) << c.in;
        EXPECT_EQ(q.error().code, c.code) << c.in;
        // A nullptr note in the table means no note is expected. Both sides fall back to an empty
        // string, so the comparison never reads a null pointer.
        EXPECT_EQ(q.error().note.value_or(""), c.note ? c.note : "") << c.in;
    }
    // The int8 check runs after the whole statement is read and reports all of it.
    auto whole = parse("CREATE VECTOR INDEX e ON :D(v) METRIC dot DIMENSION 3 WITH {quantization: int8}");
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().span, (Span{0, 79}));
    // An out-of-range dimension is reported at the number alone: the text before it is 55
    // characters long and the number has 10 digits, giving 55 to 65.
    auto dim = parse("CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 4294967296");
    ASSERT_FALSE(dim.ok());
    EXPECT_EQ(dim.error().span, (Span{55, 65}));
}

}  // namespace
}  // namespace korvel::cypher

namespace korvel::cypher {
namespace {

TEST(CypherSchema, SoleSchemaCommand) {
    struct Case {
        const char* in;
        // True only for a single schema clause standing alone, where a closing semicolon makes no
        // difference. EXPLAIN, a following RETURN or a UNION disqualifies it, even if both sides
        // of the UNION are schema commands. CREATE (n:User) writes data and does not count.
        bool runs_directly;
    } cases[] = {
        {"SHOW INDEXES", true},
        {"CREATE INDEX ON :User(email);", true},
        {"EXPLAIN SHOW INDEXES", false},
        {"SHOW INDEXES RETURN 1", false},
        {"SHOW INDEXES UNION SHOW INDEXES", false},
        {"RETURN 1", false},
        {"CREATE (n:User)", false},
    };
    for (const auto& c : cases) {
        auto q = parse(c.in);
        ASSERT_TRUE(q.ok()) << c.in << ": " << q.error().render();
        EXPECT_EQ(sole_schema_command(*q).has_value(), c.runs_directly) << c.in;
    }
    auto q = parse("DROP VECTOR INDEX v");
    ASSERT_TRUE(q.ok());
    auto cmd = sole_schema_command(*q);
    // Checked before the dereference below. std::get then throws if the command holds another
    // alternative, so it also checks the type.
    ASSERT_TRUE(cmd);
    EXPECT_EQ(std::get<DropVectorIndex>(*cmd).name.name, "v");
}

}  // namespace
}  // namespace korvel::cypher
