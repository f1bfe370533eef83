// Filters straight over a node scan, answered from column batches with a row built only for each
// surviving node, against the general path (the same plan with a pass-through projection above
// its scan, which the shortcut does not take).
#include <cmath>
#include <limits>

#include "core/query_row_cap.h"
#include "query/exec/walker/scan_shape_fixture.h"

namespace korvel::walker::testing {
namespace {

class ScanFilterTest : public ScanShapeTest {};

TEST_F(ScanFilterTest, SurvivorsAreTheGeneralPathsRowsOrTheShapeIsDeclined) {
    // x: integers, 1.0, NaN, null, a string; s: texts; y: a list on some nodes. Flushed, then
    // rewritten, deleted and added in the memtable.
    auto props = [](uint64_t n) {
        PropertyMap p;
        const int64_t i = static_cast<int64_t>(n);
        if (n % 7 == 0) p.emplace("x", Value::f64(std::nan("")));
        else if (n % 5 == 0) p.emplace("x", Value::f64(1.0));
        else if (n % 11 == 0) p.emplace("x", Value::str("ten"));
        else if (n % 3 != 0) p.emplace("x", Value::i64(i % 6));
        p.emplace("s", Value::str(n % 2 ? "ab" + std::to_string(n) : "b"));
        if (n % 9 == 0) p.emplace("y", Value::list({Value::i64(1)}));
        return p;
    };
    for (uint64_t n = 1; n <= 40; ++n)
        node(n, n % 4 ? std::vector<std::string>{"L"} : std::vector<std::string>{"L", "M"}, props(n));
    node(41, {"M"}, {{"x", Value::i64(7)}});
    for (uint64_t n = 1; n <= 40; n += 3) edge("R", n, 41 - n);
    flush();
    node(2, {"L"}, {{"x", Value::i64(5)}, {"s", Value::str("abc")}});
    node(42, {"L"}, {{"x", Value::i64(4)}, {"s", Value::str("a")}});
    ASSERT_TRUE(session->tombstone_node(node_n(8)).ok());
    commit();

    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {"MATCH (n:L) WHERE n.x > 2 AND n.s STARTS WITH 'a' RETURN n.n AS id, n.x AS x", true},
        {"MATCH (n:L) WHERE n.x >= 1 RETURN n AS node", true},
        {"MATCH (n:L) WHERE n.x = 1 OR n.s ENDS WITH '3' RETURN n AS node, n.y AS y", true},
        {"MATCH (n:L) WHERE n.s =~ 'ab[12].*' XOR n.x IS NULL RETURN n.n AS id", true},
        {"MATCH (n:L) WHERE n.x IN [1, 'ten', 4.0] RETURN n.n AS id", true},
        {"MATCH (n:M) WHERE n.x < 7 OR n.x > 7 RETURN n AS node", true},
        {"MATCH (n) WHERE n.x = 7 OR n.x = 4 RETURN n AS node", true},
        {"MATCH (n:L) WHERE n.x > 1 WITH n MATCH (n)-[:R]->(m) RETURN n.n AS a, m AS m", true},
        {"MATCH (n:L) WHERE n.x > 1000 RETURN n AS node", true},
        {"MATCH (n:L) WHERE n.x > 1 RETURN n.n AS id LIMIT 3", true},
        // The node read whole, or a failure: the general path answers.
        {"MATCH (n:L) WHERE n:M RETURN n.n AS id", false},
        {"MATCH (n:L) WHERE size(labels(n)) > 1 RETURN n.n AS id", false},
        {"MATCH (n:L) WHERE n.s * 2 > 2 RETURN n.n AS id", false},
        {"MATCH (n:L) WHERE n.y - 1 > 2 RETURN n.n AS id", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (const LogicalPlan& p : plans_of(c.text)) {
            SCOPED_TRACE(plan::testing::print_plan(p));
            // The optimizer may push the whole filter into the scan.
            if (find<plan::Filter>(p)) {
                EXPECT_EQ(survivors_taken(p), c.taken);
            }
            EXPECT_EQ(whole(run(p)), whole(run(general(p))));
        }
    }
}

TEST_F(ScanFilterTest, SurvivorsKeepTheRowCapAndTheDeadline) {
    for (uint64_t n = 1; n <= 6; ++n) node(n, {"L"}, {{"x", Value::i64(static_cast<int64_t>(n))}});
    commit();
    const LogicalPlan filtered = *plan::testing::lower_text("MATCH (n:L) WHERE n.x > 4 RETURN n AS node").plan;
    ASSERT_TRUE(survivors_taken(filtered));
    // The scan's six rows pass a cap of six and fail one of five, as on the general path.
    for (uint64_t cap : {5, 6}) {
        const query_row_cap::Scope capped(cap);
        EXPECT_EQ(whole(run(filtered)), whole(run(general(filtered)))) << cap;
    }
    const query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(whole(run(filtered)), "error: query exceeded the configured timeout");
}

TEST_F(ScanFilterTest, UnderALimitTheScanStopsAtEnoughSurvivors) {
    // More nodes than one batch holds; the last one fails the filter (a division by zero).
    constexpr uint64_t kNodes = 5000;
    for (uint64_t n = 1; n <= kNodes; ++n)
        node(n, {"L"}, {{"k", Value::i64(n % 2 ? 1 : -1)}, {"d", Value::i64(n == kNodes ? 0 : 1)}});
    flush();
    const std::string where = "MATCH (n:L) WHERE n.k / n.d > 0 ";
    const LogicalPlan limited = *plan::testing::lower_text(where + "RETURN n.n AS id LIMIT 3").plan;
    const LogicalPlan all = *plan::testing::lower_text(where + "RETURN n.n AS id").plan;
    // Every node is filtered without a limit, so the failure is the general path's, reported.
    const std::string failure = whole(run(general(all)));
    ASSERT_EQ(failure.rfind("error: ", 0), 0u) << failure;
    EXPECT_EQ(whole(run(all)), failure);
    // The first survivors come from the first batch: the failing node is never reached.
    EXPECT_EQ(whole(run(limited)), "id: Integer(1), \nid: Integer(3), \nid: Integer(5), \n");
    // With a row cap below the scan's size the limited scan still answers, as an unfiltered
    // limited scan does.
    const query_row_cap::Scope capped(100);
    EXPECT_EQ(whole(run(limited)), "id: Integer(1), \nid: Integer(3), \nid: Integer(5), \n");
}

TEST_F(ScanFilterTest, ManyOrFewSurvivorsOfALargeScanAreTheGeneralPathsRows) {
    // More nodes than one batch or one read-back holds, flushed, then some rewritten (one losing
    // the label), deleted and added in the memtable.
    constexpr uint64_t kNodes = 9000;
    for (uint64_t n = 1; n <= kNodes; ++n)
        node(n, n % 10 ? std::vector<std::string>{"L"} : std::vector<std::string>{"L", "M"},
             {{"k", Value::i64(static_cast<int64_t>(n % 100))}});
    flush();
    for (uint64_t n = 3; n <= kNodes; n += 97) node(n, {"L"}, {{"k", Value::f64(-1.5)}, {"z", Value::str("new")}});
    node(500, {"M"}, {{"k", Value::i64(5)}});
    for (uint64_t n = 7; n <= kNodes; n += 101) ASSERT_TRUE(session->tombstone_node(node_n(n)).ok());
    for (uint64_t n = kNodes + 1; n <= kNodes + 50; ++n) node(n, {"L"}, {{"k", Value::i64(1)}});
    commit();
    // Nearly every node, some, one in a hundred, none; node values whole and projected.
    for (const char* where : {"n.k + 0 >= 0", "n.k % 3 = 1 OR n.z IS NOT NULL", "n.k + 0 = 42", "n.k + 0 > 1000"}) {
        for (const char* ret : {"RETURN n AS node", "RETURN n.n AS id, n.z AS z"}) {
            const std::string text = std::string("MATCH (n:L) WHERE ") + where + " " + ret;
            SCOPED_TRACE(text);
            for (const LogicalPlan& p : plans_of(text)) {
                ASSERT_TRUE(survivors_taken(p));
                EXPECT_EQ(whole(run(p)), whole(run(general(p))));
            }
        }
    }
}

}  // namespace
}  // namespace korvel::walker::testing
