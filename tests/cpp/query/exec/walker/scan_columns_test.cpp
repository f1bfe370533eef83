// Aggregation and ORDER BY ... LIMIT folded straight over a node scan, against the general path
// (the same plan with a pass-through projection above its scan, which no shortcut takes), over
// nodes with nulls, 1 and 1.0, NaN, mixed kinds, flushed, rewritten in the memtable and deleted.
#include <cmath>
#include <limits>
#include <random>

#include "core/query_row_cap.h"
#include "query/exec/columnar/batch.h"
#include "query/exec/walker/scan_shape_fixture.h"
#include "soak.h"
#include "storage/flush/check_counter.h"

namespace korvel::walker::testing {
namespace {

class ScanColumnsTest : public ScanShapeTest {
protected:
    // A property value drawn from `kinds`: 0 absent, 1 small integer, 2 float (1.0, NaN, -0.0
    // among them), 3 string, 4 boolean, 5 list, 6 date.
    static std::optional<Value> draw(std::mt19937_64& rng, std::initializer_list<int> kinds) {
        const int kind = *(kinds.begin() + rng() % kinds.size());
        const auto small = static_cast<int64_t>(rng() % 5);
        switch (kind) {
            case 1: return Value::i64(small);
            case 2: {
                const double specials[] = {1.0, std::numeric_limits<double>::quiet_NaN(), -0.0, 2.5, 0.0};
                return Value::f64(rng() % 2 ? specials[rng() % 5] : static_cast<double>(small) + 0.25);
            }
            case 3: return Value::str(std::string(1, static_cast<char>('a' + small)));
            case 4: return Value::boolean(small % 2);
            case 5: return Value::list({Value::i64(small)});
            case 6: return Value::date(static_cast<int32_t>(small));
            default: return std::nullopt;
        }
    }

    // g groups (1 and 1.0 and strings), x is numeric or null, y and s are of any kind.
    void write_node(std::mt19937_64& rng, uint64_t n) {
        PropertyMap props;
        auto put = [&](const char* name, std::optional<Value> v) {
            if (v) props.emplace(name, std::move(*v));
        };
        put("g", draw(rng, {0, 1, 2, 3, 3}));
        put("x", draw(rng, {0, 1, 1, 2, 2}));
        put("y", draw(rng, {0, 1, 2, 3, 4, 5, 6}));
        put("s", draw(rng, {0, 1, 2, 2, 3}));
        node(n, rng() % 4 ? std::vector<std::string>{"L"} : std::vector<std::string>{"L", "M"}, std::move(props));
    }

    // Flushed nodes, some rewritten or deleted in the memtable, and fresh ones there.
    void build(std::mt19937_64& rng) {
        for (uint64_t n = 1; n <= 40; ++n) write_node(rng, n);
        node(41, {"M"}, {{"x", Value::i64(7)}});
        flush();
        for (uint64_t n = 1; n <= 40; ++n) {
            if (rng() % 5 == 0) write_node(rng, n);
            if (rng() % 7 == 0) {
                ASSERT_TRUE(session->tombstone_node(node_n(n)).ok());
            }
        }
        for (uint64_t n = 42; n <= 50; ++n) write_node(rng, n);
        commit();
    }
};

TEST_F(ScanColumnsTest, FoldedScansGiveTheGeneralPathsRowsOrDecline) {
    const uint64_t seed = korvel::testing::soak_seed(44);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    build(rng);
    const Params params{{"low", RuntimeValue::integer(1)}};
    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {"MATCH (n:L) RETURN n.g AS g, count(*) AS c, count(n.x) AS cx, sum(n.x) AS s, avg(n.x) AS a, "
         "min(n.y) AS lo, max(n.y) AS hi, min(n.s) AS slo, max(n.s) AS shi",
         true},
        {"MATCH (n:L) WHERE n.x >= $low RETURN n.g AS g, count(n) AS c, avg(n.x) AS a", true},
        {"MATCH (n) WHERE n.x > 0 AND n.g IS NOT NULL RETURN count(*) AS c, sum(n.x) AS s", true},
        {"MATCH (n:M) RETURN count(n.y) AS c, max(n.x) AS m", true},
        {"MATCH (n:L) WHERE n.x > 1000 RETURN count(*) AS c, avg(n.x) AS a, min(n.y) AS m, sum(n.x) AS s", true},
        {"MATCH (n:L) WHERE n.x > 1000 RETURN n.g AS g, count(*) AS c", true},
        {"MATCH (n:L) RETURN toString(n.g) AS g, max(n.x * 2) AS m, sum(n.x + 0.5) AS s", true},
        {"MATCH (n:L) WHERE n.y = 1 OR n.s = 'a' RETURN n.g AS g, n.x AS x, count(*) AS c", true},
        // Failures past the filters are the general path's to report.
        {"MATCH (n:L) RETURN n.g AS g, sum(n.y) AS s", false},
        {"MATCH (n:L) RETURN n.g AS g, avg(n.s) AS s", false},
        {"MATCH (n:L) RETURN n.g AS g, count(DISTINCT n.x) AS c, collect(DISTINCT n.y) AS d", true},
        {"MATCH (n:L) RETURN n.g AS g, collect(n.x) AS c, sum(DISTINCT n.x) AS s, avg(DISTINCT n.x) AS a", true},
        // Forms the fold does not take.
        {"MATCH (n:L) RETURN n.g AS g, stDev(n.x) AS c", false},
        {"MATCH (n:L) RETURN n._id AS k, count(*) AS c", false},
        {"MATCH (n:L) RETURN n AS node, count(*) AS c", false},
        {"MATCH (n:L) RETURN size(labels(n)) AS k, count(*) AS c", false},
        {"MATCH (n:L) RETURN [m IN [n] | m.x] AS k, count(*) AS c", false},
        // ORDER BY ... LIMIT: ties keep scan order, NaN after numbers, nulls last ascending.
        {"MATCH (n:L) RETURN n.s AS s ORDER BY n.s DESC LIMIT 5", true},
        {"MATCH (n:L) RETURN n.s AS s, n.g AS g ORDER BY n.s SKIP 2 LIMIT 7", true},
        {"MATCH (n:L) RETURN n.g AS g, n.x AS x ORDER BY n.g, n.x DESC LIMIT 12", true},
        {"MATCH (n:L) RETURN n AS node ORDER BY n.y LIMIT 4", true},
        {"MATCH (n:L) RETURN n.x AS x ORDER BY n.x + 1 LIMIT 30", true},
        {"MATCH (n:L) WHERE n.x > 1 RETURN n AS node ORDER BY n.x LIMIT 3", false},
        {"MATCH (n:L) RETURN n.x AS x ORDER BY id(n) LIMIT 3", false},
        {"MATCH (n:L) RETURN n.x AS x ORDER BY n.x LIMIT 100000", false},
    };
    // Whole batches, and batches of two rows, whose segments run on several threads.
    for (const size_t rows : {columnar::BatchReader::kRows, size_t{2}})
    for (const Case& c : cases) {
        const columnar::ScopedBatchRows batches(rows);
        SCOPED_TRACE(c.text + " in batches of " + std::to_string(rows));
        auto lowered = plan::testing::lower_text(c.text);
        ASSERT_TRUE(lowered.plan) << lowered.text();
        for (const LogicalPlan& p : {*lowered.plan, planned(c.text)}) {
            SCOPED_TRACE(plan::testing::print_plan(p));
            // The optimizer may push the filter into the scan, which the top-k shortcut takes.
            const bool pushed = find<plan::Filter>(p) == nullptr && find<plan::TopN>(p) != nullptr;
            if (c.taken || !pushed) {
                EXPECT_EQ(taken(p, params), c.taken);
            }
            EXPECT_EQ(run_text(p, params), run_text(general(p), params));
        }
    }
}

// Across many batches run on several threads the answers keep the scan's order: float sums
// that rounding makes depend on it, collect() lists, top-k ties, and an error met in the last
// batch only (the general path's to report).
TEST_F(ScanColumnsTest, FoldedScansOverManyBatchesKeepTheScanOrder) {
    constexpr uint64_t kNodes = 96;
    for (uint64_t n = 1; n <= kNodes; ++n) {
        // 1e16 swallows a 1.0 added after it, not 1.0s summed before it: a sum is exact only
        // in the scan's order.
        const double x = n % 8 == 5 ? 1e16 : n % 8 == 6 ? -1e16 : 1.0;
        node(n, {"L"},
             {{"g", Value::i64(static_cast<int64_t>(n % 3))},
              {"x", Value::f64(x)},
              {"t", Value::i64(static_cast<int64_t>(n % 2))},
              {"z", Value::i64(n == kNodes ? 0 : 1)},
              {"i", Value::i64(static_cast<int64_t>(n))}});
    }
    commit();
    struct Case {
        const char* text;
        bool taken;
    } cases[] = {
        {"MATCH (n:L) RETURN sum(n.x) AS s, avg(n.x) AS a", true},
        {"MATCH (n:L) RETURN n.g AS g, sum(n.x) AS s, collect(n.i) AS c, count(*) AS k", true},
        {"MATCH (n:L) WHERE n.i > 10 RETURN n.t AS t, collect(n.x) AS c, min(n.x) AS lo, max(n.i) AS hi", true},
        {"MATCH (n:L) RETURN n.i AS i ORDER BY n.t LIMIT 9", true},
        {"MATCH (n:L) RETURN n.i AS i ORDER BY n.x DESC, n.t LIMIT 7", true},
        {"MATCH (n:L) WHERE n.i / n.z > 0 RETURN count(*) AS c", false},
        {"MATCH (n:L) RETURN n.g AS g, sum(n.i / n.z) AS s", false},
    };
    for (const size_t rows : {size_t{1}, size_t{2}, size_t{5}}) {
        const columnar::ScopedBatchRows batches(rows);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " in batches of " + std::to_string(rows));
            const LogicalPlan p = *plan::testing::lower_text(c.text).plan;
            EXPECT_EQ(taken(p, {}), c.taken);
            const std::string general_rows = run_text(general(p));
            EXPECT_EQ(run_text(p), general_rows);
            if (!c.taken) {
                EXPECT_NE(general_rows.find("error"), std::string::npos) << general_rows;
            }
        }
    }
}

TEST_F(ScanColumnsTest, FoldedScansKeepTheRowCapAndTheDeadline) {
    for (uint64_t n = 1; n <= 6; ++n) node(n, {"L"}, {{"x", Value::i64(static_cast<int64_t>(n))}});
    commit();
    const LogicalPlan group = *plan::testing::lower_text("MATCH (n:L) RETURN count(n.x) AS c").plan;
    const LogicalPlan top = *plan::testing::lower_text("MATCH (n:L) RETURN n.x AS x ORDER BY n.x LIMIT 2").plan;
    const LogicalPlan filtered = *plan::testing::lower_text("MATCH (n:L) WHERE n.x > 3 RETURN sum(n.x) AS s").plan;
    for (const LogicalPlan* p : {&group, &top, &filtered}) {
        SCOPED_TRACE(plan::testing::print_plan(*p));
        // The scan's six rows pass a cap of six and fail one of five, as on the general path.
        for (uint64_t cap : {5, 6}) {
            const query_row_cap::Scope capped(cap);
            EXPECT_EQ(run_text(*p), run_text(general(*p))) << cap;
        }
        const query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
        EXPECT_EQ(run_text(*p), "error: query exceeded the configured timeout");
    }
}

// A folded aggregate checks the limits per batch as it merges the segments' values (the segment
// that finishes last in line merges every one waiting behind it), and as it orders and lists
// its groups; cut at any of its checks, it ends with the cancellation.
TEST_F(ScanColumnsTest, FoldedAggregatesCheckAsTheyMergeAndListTheirGroups) {
    constexpr uint64_t kNodes = 5000, kBatchRows = 64;
    for (uint64_t n = 1; n <= kNodes; ++n) node(n, {"L"}, {{"i", Value::i64(static_cast<int64_t>(n))}});
    commit();
    const columnar::ScopedBatchRows batches(kBatchRows);
    const uint64_t scanned = (kNodes + kBatchRows - 1) / kBatchRows;
    // Each statement against one group counted over the same scan: the checks it adds.
    const char* baseline = "MATCH (n:L) RETURN n.i % 1 AS k, count(*) AS c";
    struct Case {
        const char* text;
        uint64_t least_added;
    } cases[] = {
        // One group, collected: a check per batch merged.
        {"MATCH (n:L) RETURN collect(n.i) AS c", scanned},
        // A group per node, counted: a check per 2048 groups ordered and per 1024 listed.
        {"MATCH (n:L) RETURN n.i AS k, count(*) AS c", kNodes / 2048 + kNodes / 1024},
    };
    // The folded rows of `text`, or the error, cut at check `cut_at` (0: never); the checks
    // made go to `checks`.
    auto fold = [&](const char* text, uint64_t cut_at, uint64_t& checks) {
        const LogicalPlan p = *plan::testing::lower_text(text).plan;
        const plan::Aggregate* aggregate = find<plan::Aggregate>(p);
        EXPECT_NE(aggregate, nullptr);
        if (!aggregate) return RowsResult(Rows{});
        const Snapshot snap = session->snapshot();
        const ExecContext ctx = ExecContext::for_plan(p);
        const Frame f{snap, {}, nullptr, ctx};
        CancelToken token;
        const query_deadline::CancelScope scope(token);
        const korvel::testing::CheckCounter counter(token, cut_at);
        auto r = aggregate_over_scan(*aggregate, f);
        checks = counter.checks();
        if (!r) return RowsResult(err(std::move(r).error()));
        EXPECT_TRUE(r->has_value());
        return RowsResult(r->has_value() ? std::move(**r) : Rows{});
    };
    uint64_t baseline_checks = 0;
    ASSERT_EQ(show(fold(baseline, 0, baseline_checks)).find("error"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t checks = 0;
        const std::string whole = show(fold(c.text, 0, checks));
        EXPECT_EQ(whole.find("error"), std::string::npos) << whole;
        EXPECT_GE(checks, baseline_checks + c.least_added);
        for (uint64_t at = 1; at <= checks; ++at) {
            uint64_t made = 0;
            EXPECT_EQ(show(fold(c.text, at, made)), "error: storage: read was cancelled") << "cut at check " << at;
        }
        // Nothing of the cut runs stays behind: the next run answers in full.
        EXPECT_EQ(show(fold(c.text, 0, checks)), whole);
    }
}

}  // namespace
}  // namespace korvel::walker::testing
