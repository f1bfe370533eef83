// The optimizer changes plans, never answers: each statement, lowered and run by the walker on a
// small graph, gives the same rows with and without the optimizer (rows compared as a multiset,
// in order where the statement orders them fully).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query/cost/statistics_view.h"
#include "query/exec/walker/walker_fixture.h"
#include "query/optimize/pipeline.h"
#include "query/plan/plan_test_util.h"
#include "soak.h"

namespace korvel::walker::testing {
namespace {

// How many CrossProducts the plan holds: each multiplies the rows the unoptimized plan makes.
size_t cross_products(const LogicalPlan& p) {
    size_t n = p.is<plan::CrossProduct>() ? 1 : 0;
    plan::for_each_child(p, [&](const LogicalPlan& c) { n += cross_products(c); });
    return n;
}

// One line per row; sorted unless the order is part of the answer.
std::vector<std::string> differential_rows(const RowsResult& r, bool ordered) {
    if (!r.ok()) return {"error: " + r.error().message()};
    std::vector<std::string> out;
    for (const Row& row : *r) out.push_back(show_rows({row}));
    if (!ordered) std::sort(out.begin(), out.end());
    return out;
}

class OptimizerDifferential : public WalkerTest {
protected:
    // People with ages, float scores and cities (some missing), cities, KNOWS and LIVES_IN
    // edges with a triangle, and integer and float join keys (1 and 1.0). Part flushed, part
    // only committed.
    void people() {
        const char* const names[] = {"ann", "bob", "cy", "dee", "eve", "fay"};
        const char* const cities[] = {"Oslo", "Rome", "Oslo", nullptr, "Lima", "Rome"};
        for (uint64_t i = 1; i <= 6; ++i) {
            PropertyMap p{{"name", Value::str(names[i - 1])},
                          {"age", Value::i64(static_cast<int64_t>(20 + 7 * i))},
                          {"score", Value::f64(2.5 * static_cast<double>(i * i))}};
            if (cities[i - 1]) p.emplace("city", Value::str(cities[i - 1]));
            node(i, {"Person"}, std::move(p));
        }
        const char* const city_names[] = {"Oslo", "Rome", "Paris"};
        for (uint64_t i = 0; i < 3; ++i) node(10 + i, {"City"}, PropertyMap{{"name", Value::str(city_names[i])}});
        for (auto [a, b] : {std::pair{1, 2}, {2, 3}, {3, 1}, {1, 4}, {4, 5}, {5, 1}, {2, 6}}) edge("KNOWS", a, b);
        for (auto [a, b] : {std::pair{1, 10}, {2, 11}, {3, 10}, {6, 12}}) edge("LIVES_IN", a, b);
        flush();
        node(20, {"P"}, PropertyMap{{"x", Value::i64(1)}});
        node(21, {"P"}, PropertyMap{{"x", Value::i64(2)}});
        node(22, {"Q"}, PropertyMap{{"y", Value::f64(1.0)}});
        node(23, {"Q"}, PropertyMap{{"y", Value::f64(2.5)}});
        commit();
    }

    // The labels, key and edge type of the random statements, on few nodes: their unlabelled
    // parts multiply.
    void random_graph() {
        node(30, {"L"}, PropertyMap{{"k", Value::i64(1)}});
        node(31, {"L", "M"}, PropertyMap{{"k", Value::str("v")}});
        node(32, {"M"}, PropertyMap{{"k", Value::str("x")}});
        flush();
        node(33, {"L"}, PropertyMap{{"k", Value::f64(1.0)}});
        node(34, {"M"});
        for (auto [a, b] : {std::pair{30, 31}, {31, 32}, {32, 30}, {30, 33}, {33, 33}}) edge("T", a, b);
        edge("U", 34, 30);
        commit();
    }

    // The rows of the statement's plan as lowered, and as optimized over the snapshot's view.
    std::pair<RowsResult, RowsResult> both_ways(const std::string& statement, const Params& params = {}) {
        auto lowered = plan::testing::lower_text(statement);
        if (!lowered.plan) {
            ADD_FAILURE() << statement << ": " << lowered.text();
            return {Rows{}, Rows{}};
        }
        const statistics::StatisticsView view = statistics::build_view(session->snapshot().manifest());
        RowsResult plain = run(*lowered.plan, params);
        LogicalPlan optimized = optimize::optimize_plan(*lowered.plan, view);
        if (optimized == *lowered.plan) ++unchanged;
        // The optimized plan runs as a compiled statement does: its variables read by slot.
        ExecContext ctx = ExecContext::for_plan(optimized);
        ctx.slots = resolve_slots(optimized);
        const Snapshot snap = session->snapshot();
        return {std::move(plain), execute(optimized, snap, params, nullptr, ctx)};
    }

    size_t unchanged = 0;
};

TEST_F(OptimizerDifferential, SameRowsWithAndWithoutTheOptimizer) {
    people();
    struct Case {
        const char* statement;
        const char* rows;  // the answer both plans must give, rows joined by " | "
        bool ordered = false;
    };
    const std::vector<Case> cases = {
        // Scan terms pushed into the scan, an integer bound against float scores, IN, IS NULL.
        {"MATCH (n:Person) WHERE n.age > 40 RETURN n.n AS n",
         "{n: Integer(3)} | {n: Integer(4)} | {n: Integer(5)} | {n: Integer(6)}"},
        {"MATCH (n:Person) WHERE n.score > 10 AND n.score <= 40 RETURN n.n AS n", "{n: Integer(3)} | {n: Integer(4)}"},
        {"MATCH (n:Person) WHERE n.age >= 34.5 AND n.city IN ['Oslo', 'Lima'] RETURN n.n AS n",
         "{n: Integer(3)} | {n: Integer(5)}"},
        {"MATCH (n:Person) WHERE n.city IS NULL RETURN n.n AS n", "{n: Integer(4)}"},
        // A label test the hop already makes; the count of one typed hop.
        {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b:Person AND a.n > 4 RETURN a.n AS a, b.n AS b",
         "{a: Integer(5), b: Integer(1)}"},
        {"MATCH (a)-[:KNOWS]->(b) RETURN count(*) AS c", "{c: Integer(7)}"},
        // Equalities across a cross product become a hash join; 1 = 1.0 holds there too.
        {"MATCH (a:Person), (c:City) WHERE a.city = c.name RETURN a.n AS a, c.n AS c",
         "{a: Integer(1), c: Integer(10)} | {a: Integer(2), c: Integer(11)} | {a: Integer(3), c: Integer(10)} | "
         "{a: Integer(6), c: Integer(11)}"},
        {"MATCH (a:P), (b:Q) WHERE a.x = b.y RETURN a.n AS a, b.n AS b", "{a: Integer(20), b: Integer(22)}"},
        {"MATCH (a:Person), (b:Person) WHERE a.city = b.city AND a.n < b.n RETURN a.n AS a, b.n AS b",
         "{a: Integer(1), b: Integer(3)} | {a: Integer(2), b: Integer(6)}"},
        // Pattern predicates and EXISTS, plain and negated.
        {"MATCH (a:Person) WHERE (a)-[:LIVES_IN]->(:City) RETURN a.n AS a",
         "{a: Integer(1)} | {a: Integer(2)} | {a: Integer(3)} | {a: Integer(6)}"},
        {"MATCH (a:Person) WHERE NOT (a)-[:LIVES_IN]->(:City) RETURN a.n AS a", "{a: Integer(4)} | {a: Integer(5)}"},
        {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age > 45 } RETURN a.n AS a",
         "{a: Integer(1)} | {a: Integer(2)} | {a: Integer(4)}"},
        // OPTIONAL MATCH with a WHERE; a keyless aggregate under an always-false WHERE.
        {"MATCH (a:Person) WHERE a.n < 4 OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City) WHERE c.name = 'Oslo' "
         "RETURN a.n AS a, c.n AS c",
         "{a: Integer(1), c: Integer(10)} | {a: Integer(2), c: Null} | {a: Integer(3), c: Integer(10)}"},
        {"MATCH (a:Person) WITH count(*) AS c WHERE false RETURN c", ""},
        {"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS k WHERE k > 1 RETURN a.n AS a, k",
         "{a: Integer(1), k: Integer(2)} | {a: Integer(2), k: Integer(2)}"},
        {"MATCH (a:Person) RETURN a.city AS city, count(*) AS n ORDER BY n DESC, city",
         "{city: String(\"Oslo\"), n: Integer(2)} | {city: String(\"Rome\"), n: Integer(2)} | "
         "{city: String(\"Lima\"), n: Integer(1)} | {city: Null, n: Integer(1)}",
         true},
        // Chains, a triangle, UNWIND into a match, UNION.
        {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.n < c.n RETURN a.n AS a, c.n AS c",
         "{a: Integer(1), c: Integer(3)} | {a: Integer(1), c: Integer(5)} | {a: Integer(1), c: Integer(6)} | "
         "{a: Integer(3), c: Integer(4)}"},
        {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) WHERE a.n = 1 "
         "RETURN b.n AS b, c.n AS c",
         "{b: Integer(2), c: Integer(3)} | {b: Integer(4), c: Integer(5)}"},
        {"UNWIND [1, 2, 9] AS x MATCH (a:Person) WHERE a.n = x RETURN x, a.name AS name",
         "{name: String(\"ann\"), x: Integer(1)} | {name: String(\"bob\"), x: Integer(2)}"},
        {"MATCH (a:Person) WHERE a.age > 55 RETURN a.n AS v UNION MATCH (c:City) WHERE c.name = 'Paris' RETURN c.n AS v",
         "{v: Integer(12)} | {v: Integer(6)}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        auto [plain, optimized] = both_ways(c.statement);
        std::vector<std::string> a = differential_rows(plain, c.ordered);
        std::vector<std::string> b = differential_rows(optimized, c.ordered);
        EXPECT_EQ(a, b);
        std::string joined;
        for (const auto& row : b) joined += (joined.empty() ? "" : " | ") + row;
        EXPECT_EQ(joined, c.rows);
    }
    // The table exercises the passes: most of its plans change.
    EXPECT_LT(unchanged, cases.size() / 4);
}

// Random statements (patterns, OPTIONAL MATCH, pattern predicates, EXISTS, aggregates, CALL
// subqueries) on a small graph. LIMIT without a full order may keep other rows, so such
// statements are left out, as are those whose cross products would take long unoptimized.
TEST_F(OptimizerDifferential, RandomStatementsGiveTheSameRows) {
    random_graph();
    const uint64_t seed = korvel::testing::soak_seed(20261217);
    KORVEL_SEED_TRACE(seed);
    plan::testing::RandomStatements gen(static_cast<uint32_t>(seed));
    const Params params{{"p", RuntimeValue::integer(1)}};
    const int rounds = korvel::testing::soak_rounds(1000, 100);
    int compared = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string s = gen.statement();
        if (s.find("LIMIT") != std::string::npos) continue;
        auto lowered = plan::testing::lower_text(s);
        if (!lowered.plan || cross_products(*lowered.plan) > 2) continue;
        SCOPED_TRACE(s);
        auto [plain, optimized] = both_ways(s, params);
        if (plain.ok() != optimized.ok()) {
            // A term pushed below an operator is evaluated on rows that operator would have
            // dropped first, and may fail on one of them: an evaluation error, never other rows.
            const RowsResult& failed = plain.ok() ? optimized : plain;
            EXPECT_EQ(failed.error().message().rfind("EvalError: ", 0), 0u) << failed.error().message();
            continue;
        }
        EXPECT_EQ(differential_rows(plain, false), differential_rows(optimized, false));
        compared += plain.ok() ? 1 : 0;
    }
    // Some statements do not lower, are left out or fail alike both ways; enough must run.
    EXPECT_GT(compared, rounds / 10);
}

}  // namespace
}  // namespace korvel::walker::testing
