/*
 * Checks the row counts that estimate() predicts for query plans against figures worked out by
 * hand from made-up statistics. Most cases go through rows_of, which lowers a query text to a plan
 * and estimates it on a given view. people() supplies the shared view, and tests that need other
 * degrees or distinct counts build their own with ViewBuilder. The join tests assemble their plans
 * by hand instead of writing a query.
 */
#include "query/cost/cardinality.h"

#include <gtest/gtest.h>

#include <cmath>

#include "query/cost/plan_exprs.h"
#include "query/optimize/optimize_test_util.h"

namespace korvel::cardinality {
namespace {

using optimize::testing::lowered;
using optimize::testing::PropSpec;
using optimize::testing::ViewBuilder;
using namespace plan;

constexpr double kTolerance = 1e-9;

double rows_of(const std::string& statement, const StatisticsView& view) {
    return estimate(lowered(statement), view).rows;
}

StatisticsView people() {
    ViewBuilder b;
    b.label("Person", 1000).total(5000);
    // A range without a distinct count: "age > 30" is interpolated as (40 - 30) / (40 - 20), half
    // the rows, but an equality on age falls back to a tenth.
    b.prop("Person", "age", PropSpec::range(StatScalar::int64(20), StatScalar::int64(40)));
    // With 200 distinct names an equality with a literal keeps 1000 / 200 = 5 rows. The text range
    // is not interpolated: "name > 'm'" is expected at a flat 0.33.
    b.prop("Person", "name", PropSpec::range(StatScalar::utf8("a"), StatScalar::utf8("z"), 200));
    b.prop("Person", "email", PropSpec::null_count(10));
    b.prop("Person", "a", PropSpec::ndv(10));
    b.prop("Person", "b", PropSpec::ndv(20));
    b.prop("Person", "x", PropSpec::ndv(10));
    b.prop("Person", "y", PropSpec::ndv(2));
    b.prop("Person", "city", PropSpec::ndv(40));
    // Minimum and maximum coincide, so the range has no width to divide by; a comparison must give
    // the whole label or nothing.
    b.prop("Person", "flat", PropSpec::range(StatScalar::int64(40), StatScalar::int64(40)));
    // As a filter on Person rows this label weighs by its share of all nodes: 1000 * 50 / 5000 =
    // 10.
    b.label("Admin", 50);
    b.edge("KNOWS", 3500, 3.5, 3.5);
    return b.view();
}

TEST(Cardinality, ScansAndFilters) {
    StatisticsView v = people();
    struct Case {
        const char* statement;
        double rows;
    };
    // With 1000 Person rows, a = 1 keeps 1/10 and b = 2 keeps 1/20. AND multiplies them to 5 rows;
    // OR gives 0.1 + 0.05 - 0.005, or 145 rows. IN adds one equality per element and stops at 1:
    // three of ten values of x give 300, while three against the two values of y give 1000, not
    // 1500. A variable-length step counts its longest hop only: 1000 * 3.5^3 = 42875. SKIP is
    // taken off before LIMIT applies, so SKIP 995 LIMIT 10 leaves 5.
    const Case cases[] = {
        {"MATCH (n:Person) RETURN n", 1000},
        {"MATCH (n:Nobody) RETURN n", 0},
        {"MATCH (n) RETURN n", 5000},
        {"MATCH (n:Person) WHERE n.age > 30 RETURN n", 500},
        {"MATCH (n:Person) WHERE 30 < n.age RETURN n", 500},
        {"MATCH (n:Person) WHERE n.flat > 30 RETURN n", 1000},
        {"MATCH (n:Person) WHERE n.flat < 50 RETURN n", 1000},
        {"MATCH (n:Person) WHERE n.flat > 50 RETURN n", 0},
        {"MATCH (n:Person) WHERE n.flat < 30 RETURN n", 0},
        {"MATCH (n:Person) WHERE n.name = 'x' RETURN n", 5},
        {"MATCH (n:Person) WHERE n.age = 'x' RETURN n", 100},
        {"MATCH (n:Person) WHERE n.name = $p RETURN n", 100},
        {"MATCH (n:Person) WHERE n.name <> 'x' RETURN n", 995},
        {"MATCH (n:Person) WHERE n.name > 'm' RETURN n", 330},
        {"MATCH (n:Person) WHERE n.x = null RETURN n", 100},
        {"MATCH (n:Person) WHERE n.email IS NULL RETURN n", 10},
        {"MATCH (n:Person) WHERE n.email IS NOT NULL RETURN n", 990},
        {"MATCH (n:Person) WHERE n.nothing IS NULL RETURN n", 50},
        {"MATCH (n:Person) WHERE n.nothing IS NOT NULL RETURN n", 950},
        {"MATCH (n:Person) WHERE n.a = 1 AND n.b = 2 RETURN n", 5},
        {"MATCH (n:Person) WHERE n.a = 1 OR n.b = 2 RETURN n", 145},
        {"MATCH (n:Person) WHERE n.x IN [1, 2, 3] RETURN n", 300},
        {"MATCH (n:Person) WHERE n.y IN [1, 2, 3] RETURN n", 1000},
        {"MATCH (n:Person) WHERE n.nothing IN [1, 2, 3] RETURN n", 300},
        {"MATCH (n:Person) WHERE n.x IN $list RETURN n", 500},
        {"MATCH (n:Person) WHERE n:Admin RETURN n", 10},
        {"MATCH (n:Person) WHERE NOT NOT n.a = 1 RETURN n", 100},
        {"MATCH (n:Person) WHERE n.name STARTS WITH 'a' RETURN n", 100},
        {"MATCH (n:Person) UNWIND [1, 2, 3] AS x RETURN n", 3000},
        {"MATCH (n:Person) UNWIND $xs AS x RETURN n", 5000},
        {"MATCH (n:Person) UNWIND null AS x RETURN n", 0},
        {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b", 3500},
        {"MATCH (a:Person)-[:OTHER]->(b) RETURN b", 2000},
        {"MATCH (a:Person)-[:OTHER|MORE]->(b) RETURN b", 4000},
        {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN b", 42875},
        {"MATCH (n:Person) RETURN DISTINCT n.city", 40},
        {"MATCH (n:Person) RETURN n.city, count(*)", 40},
        {"MATCH (n:Person) RETURN n.city + 1 AS c, count(*)", 1},
        {"MATCH (n:Person) RETURN n SKIP 995 LIMIT 10", 5},
        {"MATCH (n:Person) RETURN n SKIP 2000", 0},
        {"MATCH (n:Person) RETURN n SKIP 5 LIMIT 10", 10},
        {"MATCH (n:Person) SET n.x = 1", 0},
        {"MATCH (n:Person) DELETE n", 0},
        {"CREATE (n:Person)", 0},
        {"CALL db.labels() YIELD label RETURN label", 1000},
    };
    for (const auto& c : cases) EXPECT_NEAR(rows_of(c.statement, v), c.rows, kTolerance) << c.statement;
    // Without a distinct count, the number of groups is taken as the input rows to the power 0.7,
    // about 126 here.
    EXPECT_NEAR(rows_of("MATCH (n:Person) RETURN DISTINCT n.nothing", v), std::pow(1000.0, 0.7), kTolerance);
}

TEST(Cardinality, ExpansionDegrees) {
    StatisticsView v = people();
    ViewBuilder wide;
    wide.label("Person", 1000).edge("KNOWS", 30000, 30, 30).edge("ZERO", 0, 0, 0);
    // 30^3 = 27000 rows per start node exceeds the cap of 10000, so the cap sets the result.
    EXPECT_NEAR(rows_of("MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN b", wide.view()), 1000 * 10000.0, kTolerance);
    // An optional step keeps a source row that finds no match, so a degree of 0 must not bring the
    // estimate below the 1000 source rows.
    EXPECT_NEAR(rows_of("MATCH (a:Person) OPTIONAL MATCH (a)-[:ZERO]->(b) RETURN b", wide.view()), 1000, kTolerance);
    EXPECT_NEAR(rows_of("MATCH (a:Person)<-[:KNOWS]-(b) RETURN b", v), 3500, kTolerance);
    // Without a direction the out and in degrees add up: 3.5 + 3.5 = 7 per node.
    EXPECT_NEAR(rows_of("MATCH (a:Person)-[:KNOWS]-(b) RETURN b", v), 7000, kTolerance);
    EXPECT_NEAR(rows_of("MATCH (a:Person)-->(b) RETURN b", v), 3500, kTolerance);
    // A maximum given as a parameter, or of 2^31 or more, weighs as 64 hops (then the cap).
    ViewBuilder thin;
    // A degree below 1 shrinks with each hop, so the result stays under the cap and reveals the
    // number of hops used: 0.9^64 leaves about 1.18 of 1000 rows.
    thin.label("Person", 1000).edge("KNOWS", 100, 0.9, 0.9);
    EXPECT_NEAR(rows_of("MATCH (a:Person)-[:KNOWS*1..$m]->(b) RETURN b", thin.view()), 1000 * std::pow(0.9, 64),
                kTolerance);
    EXPECT_NEAR(rows_of("MATCH (a:Person)-[:KNOWS*]->(b) RETURN b", thin.view()), 1000 * std::pow(0.9, 64),
                kTolerance);
    EXPECT_NEAR(rows_of("MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN b", thin.view()), 810, kTolerance);
}

TEST(Cardinality, JoinsAndMultiwayJoins) {
    ViewBuilder b;
    b.label("A", 1000).label("B", 500);
    b.prop("A", "id", PropSpec::ndv(1000));
    b.prop("B", "id", PropSpec::ndv(400));
    HashJoin j;
    j.keys.emplace_back(cost::make_property("a", "id"), cost::make_property("b", "id"));
    j.left = box(LogicalPlan{NodeScan{"A", "a", {}, std::nullopt}});
    j.right = box(LogicalPlan{NodeScan{"B", "b", {}, std::nullopt}});
    LogicalPlan join{j};
    // The product of both sides is divided by the larger distinct count of the key: 1000 * 500 /
    // max(1000, 400) = 500. Without distinct counts, in the next check, the full product of 500000
    // stays.
    EXPECT_NEAR(estimate(join, b.view()).rows, 500, kTolerance);
    ViewBuilder bare;
    bare.label("A", 1000).label("B", 500);
    EXPECT_NEAR(estimate(join, bare.view()).rows, 500000, kTolerance);

    ViewBuilder tri;
    tri.label("A", 100).label("B", 100).label("C", 100).edge("R", 1000, 1, 1);
    MultiwayJoin m;
    m.vars = {{"a", {}, "A"}, {"b", {}, "B"}, {"c", {}, "C"}};
    // The two numbers in each edge are positions in m.vars, so the three edges close a cycle over
    // a, b and c.
    m.edges = {{{"R"}, 2, 0, cypher::Direction::Right}, {{"R"}, 1, 2, cypher::Direction::Right},
               {{"R"}, 0, 1, cypher::Direction::Right}};
    m.ordering = {0, 1, 2};
    LogicalPlan triangle{m};
    // This is 1000^1.5, about 31623: the square root of the product of the three edge counts. The
    // second view has no label counts and must reach the same figure.
    double want = std::exp(3 * std::log(1000.0) / 2);
    EXPECT_NEAR(estimate(triangle, tri.view()).rows, want, 1e-6);
    ViewBuilder unknown;
    unknown.edge("R", 1000, 1, 1);
    EXPECT_NEAR(estimate(triangle, unknown.view()).rows, want, 1e-6);
}

TEST(Cardinality, LongChainsCostNoStack) {
    std::string pred = "n.a = 1";
    // AND binds tighter than OR, so this becomes an OR chain of about 10000 branches. Code that
    // recursed once per branch could run out of stack, which is what the test guards; the estimate
    // itself only has to stay within the label's 1000 rows.
    for (int i = 0; i < 20000; ++i) pred += i % 2 ? " AND n.b = 2" : " OR n.a = 1";
    StatisticsView v = people();
    double rows = rows_of("MATCH (n:Person) WHERE " + pred + " RETURN n", v);
    EXPECT_GE(rows, 0);
    EXPECT_LE(rows, 1000);
}

}  // namespace
}  // namespace korvel::cardinality
