#include "query/session/request.h"

#include <gtest/gtest.h>

#include "query/session/session_fixture.h"
#include "query/cost/statistics_view.h"
#include "storage/flush/check_counter.h"

namespace korvel::session::testing {
namespace {

using korvel::testing::node_n;
using korvel::testing::StoreOp;

class RequestTest : public DriverTest {};

TEST_P(RequestTest, TextThatDoesNotParseOrLowerIsAValueError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MATCH (n) RETURN n!", "ValueError: Cypher parse error [UnexpectedToken]: unexpected character `!` at [18..19)"},
        {"  // only a comment\n", "ValueError: Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
        {"", "ValueError: Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
        {"RETURN 1; RETURN 2",
         "ValueError: Cypher parse error [UnexpectedToken]: expected end of input, found `RETURN` at [10..16)"},
        {"RETURN x", "ValueError: Cypher lower error: BindingNotFound: binding `x` is not in scope at [7..8)"},
    };
    // The error's own text is the first line; where it lies in the query follows.
    for (const auto& [query, want] : cases) {
        const std::string got = text(query);
        EXPECT_EQ(got.substr(0, got.find('\n')), want) << query;
    }
    EXPECT_EQ(text("MATCH (n) RETURN n!"),
              "ValueError: Cypher parse error [UnexpectedToken]: unexpected character `!` at [18..19)\n"
              "line 1, column 19, near `!`:\n"
              "  MATCH (n) RETURN n!\n"
              "                    ^");
    EXPECT_EQ(text("RETURN 1 AS x;;"), "[x] {x: Integer(1)}");
}

TEST_P(RequestTest, ExplainRunsItsStatement) {
    const std::string plain = text("UNWIND [2, 1] AS x RETURN x AS y");
    EXPECT_EQ(plain, "[y] {y: Integer(2)}; {y: Integer(1)}");
    for (const char* q : {"EXPLAIN UNWIND [2, 1] AS x RETURN x AS y", "explain raw UNWIND [2, 1] AS x RETURN x AS y",
                          "EXPLAIN RAW VERBOSE UNWIND [2, 1] AS x RETURN x AS y",
                          "Explain Verbose UNWIND [2, 1] AS x RETURN x AS y"}) {
        EXPECT_EQ(text(q), plain) << q;
    }
    // Only RAW then VERBOSE is recognised: the other order leaves RAW to the grammar.
    EXPECT_EQ(text("EXPLAIN VERBOSE RAW RETURN 1").rfind("ValueError: Cypher parse error [", 0), 0u);
    // A schema command behind EXPLAIN is not run directly: lowering refuses it.
    const std::string refused = text("EXPLAIN SHOW INDEXES");
    EXPECT_EQ(refused.rfind("ValueError: Cypher lower error: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("schema command"), std::string::npos) << refused;
}

// EXPLAIN is typed to look at a plan; a plan that writes is refused before it runs, like a
// statement that does not lower: nothing is staged, committed or dropped.
TEST_P(RequestTest, ExplainOfAWriteIsRefusedBeforeItRuns) {
    ASSERT_TRUE(session->upsert_node(node_n(1), {"L"}, PropertyMap{{"n", Value::i64(1)}}).ok());
    ASSERT_TRUE(session->commit_batch().ok());
    ASSERT_TRUE(session->upsert_node(node_n(2), {"L"}, PropertyMap{{"n", Value::i64(2)}}).ok());
    const uint64_t version = manifest_version();
    const std::string refused =
        "ValueError: EXPLAIN of a statement that writes is not supported: it would run the write";
    for (const char* q : {"EXPLAIN MATCH (n) DETACH DELETE n", "explain raw verbose CREATE (:M {n: 3})",
                          "EXPLAIN MATCH (n:L) SET n.n = 0 RETURN n.n AS n", "EXPLAIN MERGE (:M {n: 4})",
                          "EXPLAIN MATCH (n:L) REMOVE n:L", "EXPLAIN UNWIND [1] AS x FOREACH (y IN [x] | CREATE (:M))",
                          "EXPLAIN MATCH (n:L) WITH n CREATE (:M) RETURN 1 AS one"}) {
        EXPECT_EQ(text(q), refused) << q;
        EXPECT_EQ(session->staged().size(), 1u) << q;
        EXPECT_EQ(manifest_version(), version) << q;
    }
    EXPECT_EQ(text("EXPLAIN MATCH (n:L) RETURN n.n AS n"), "[n] {n: Integer(1)}");
    EXPECT_EQ(text("MATCH (n:M) RETURN count(n) AS c"), "[c] {c: Integer(0)}");
}

TEST_P(RequestTest, ColumnsComeFromTheProjectionOrTheFirstRow) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A UNION has no projection at its root: the first row's names, ascending.
        {"RETURN 2 AS b, 1 AS a UNION RETURN 3 AS b, 4 AS a",
         "[a, b] {a: Integer(1), b: Integer(2)}; {a: Integer(4), b: Integer(3)}"},
        {"UNWIND [] AS x RETURN x AS y UNION UNWIND [] AS x RETURN x AS y", "[]"},
        // TopN and Distinct above the projection keep its order.
        {"UNWIND [3, 1, 2] AS x RETURN x AS z, x * 2 AS a ORDER BY z LIMIT 2",
         "[z, a] {a: Integer(2), z: Integer(1)}; {a: Integer(4), z: Integer(2)}"},
        {"UNWIND [1, 1, 2] AS x RETURN DISTINCT x AS z, 0 AS a", "[z, a] {a: Integer(0), z: Integer(1)}; {a: Integer(0), z: Integer(2)}"},
        // Known columns with no rows.
        {"MATCH (n:Nope) RETURN n.v AS v", "[v]"},
        {"RETURN 1 + 2", "[(1 + 2)] {(1 + 2): Integer(3)}"},
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(text(query), want) << query;
}

TEST_P(RequestTest, ParametersReachTheStatement) {
    Params params{{"x", RuntimeValue::integer(41)}};
    EXPECT_EQ(text("RETURN $x + 1 AS y", params), "[y] {y: Integer(42)}");
}

TEST_P(RequestTest, ReadsSeeCommittedDataOnlyAndLeaveStagedWritesStaged) {
    ASSERT_TRUE(session->upsert_node(node_n(1), {"L"}, PropertyMap{{"n", Value::i64(1)}}).ok());
    ASSERT_TRUE(session->commit_batch().ok());
    ASSERT_TRUE(session->upsert_node(node_n(2), {"L"}, PropertyMap{{"n", Value::i64(2)}}).ok());
    EXPECT_EQ(text("MATCH (n:L) RETURN n.n AS n"), "[n] {n: Integer(1)}");
    EXPECT_EQ(session->staged().size(), 1u);
    ASSERT_TRUE(session->commit_batch().ok());
    EXPECT_EQ(text("MATCH (n:L) RETURN n.n AS n ORDER BY n"), "[n] {n: Integer(1)}; {n: Integer(2)}");
}

TEST_P(RequestTest, AFailingWriteDiscardsTheWholeStagedBatch) {
    ASSERT_TRUE(session->upsert_node(node_n(12), {"L"}, {}).ok());
    const std::string failed = text("UNWIND 1 AS x CREATE (:Q)");
    EXPECT_EQ(failed.rfind("RuntimeError: Cypher execution error: ", 0), 0u) << failed;
    EXPECT_EQ(session->staged().size(), 0u);
    auto commit = session->commit_batch();
    ASSERT_TRUE(commit.ok());
    EXPECT_FALSE(commit->has_value());
}

// A write whose manifest pointer may or may not have landed: the caller is told the outcome is
// unknown, and the session refuses every later write until it is reopened (its own committed
// state is unknown); a reopened session reads whatever landed.
TEST_P(RequestTest, AWriteWhoseCommitOutcomeIsUnknownPoisonsTheSession) {
    faulty->after_put = [](StoreOp, const std::string& key) -> std::optional<ObjectStoreError> {
        const auto name = key.substr(key.rfind('/') + 1);
        if (!(name.starts_with("p") && name.ends_with(".json"))) return std::nullopt;
        return ObjectStoreError::generic("connection reset after the request was sent");
    };
    const std::string failed = text("CREATE (:Q {n: 1})");
    EXPECT_EQ(failed.rfind("RuntimeError: Cypher execution error: storage: commit outcome unknown: ", 0), 0u)
        << failed;
    faulty->after_put = nullptr;
    const std::string later = text("CREATE (:Q {n: 2})");
    EXPECT_NE(later.find("writer session poisoned by a prior terminal commit failure; drop and reopen"),
              std::string::npos)
        << later;
    session.reset();
    session = open_session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(text("MATCH (q:Q) RETURN q.n AS n"), "[n] {n: Integer(1)}");
}

TEST_P(RequestTest, ACancelledRequestStopsAtItsNextCheck) {
    // Reported as a cancellation, not as a time-out: the request has no deadline. The write
    // stages nothing and the session is untouched.
    for (const char* query :
         {"UNWIND range(1, 10) AS x RETURN x", "MATCH (n) RETURN count(n) AS c", "UNWIND range(1, 10) AS x CREATE (:C {x: x})"}) {
        setting.cancel = CancelToken();
        setting.cancel.cancel();
        EXPECT_EQ(text(query), "RuntimeError: Cypher execution error: storage: read was cancelled") << query;
        EXPECT_EQ(session->staged().size(), 0u) << query;
    }
    setting.cancel = CancelToken();
    EXPECT_EQ(text("MATCH (n:C) RETURN count(n) AS c"), "[c] {c: Integer(0)}");
}

// Long reads over flushed tables cut at their checks (each of the first ones, then ever further
// apart up to the end): every cut is reported as the cancellation, stages nothing, and the
// next request answers in full. The graph has more nodes than one pass goes between checks.
TEST_P(RequestTest, ALongReadCutAtItsChecksIsCancelledAndTheNextOneAnswers) {
    constexpr int64_t kNodes = 5000;
    for (int64_t i = 0; i < kNodes; ++i) {
        ASSERT_TRUE(session->upsert_node(node_n(uint64_t(i)), {"P"}, PropertyMap{{"v", Value::i64(i)}}).ok());
        for (int64_t step : {1, 7})
            ASSERT_TRUE(session->upsert_edge("R", node_n(uint64_t(i)), node_n(uint64_t((i + step) % kNodes)), {}).ok());
    }
    ASSERT_TRUE(session->commit_batch().ok());
    ASSERT_TRUE(korvel::testing::flush_session(*session, ns).ok());
    // Two relationships out of every node and no cycle shorter than five hops: 2^k paths of k hops.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MATCH (a:P)-[:R]->(b)-[:R]->(c) RETURN count(*) AS c", "[c] {c: Integer(20000)}"},
        {"MATCH (a:P)-[:R*1..3]->(b) WHERE a.v < 40 RETURN count(*) AS c", "[c] {c: Integer(560)}"},
        {"MATCH (a:P)-[:R*2]->(b) WHERE a.v = 3 RETURN b.v AS v ORDER BY v", "[v] {v: Integer(5)}; {v: Integer(11)}; {v: Integer(11)}; {v: Integer(17)}"},
        {"MATCH (a:P) WHERE a.v >= 4998 RETURN a.v AS v ORDER BY v", "[v] {v: Integer(4998)}; {v: Integer(4999)}"},
        // Operators that hold every row at once: sorts, distinct rows, groups, collected lists,
        // optional matches and products.
        {"MATCH (a:P) WITH a ORDER BY a.v % 10, a.v DESC SKIP 498 RETURN a.v AS v LIMIT 3",
         "[v] {v: Integer(10)}; {v: Integer(0)}; {v: Integer(4991)}"},
        {"MATCH (a:P) WITH a.v AS v ORDER BY v % 7 DESC, v LIMIT 2 RETURN v", "[v] {v: Integer(6)}; {v: Integer(13)}"},
        {"MATCH (a:P) WITH DISTINCT a.v % 1000 AS k RETURN count(*) AS c", "[c] {c: Integer(1000)}"},
        {"MATCH (a:P) WITH [a.v % 10] AS k, count(*) AS n RETURN count(*) AS c, sum(n) AS t",
         "[c, t] {c: Integer(10), t: Integer(5000)}"},
        {"MATCH (a:P) WITH collect(a.v) AS vs RETURN size(vs) AS c", "[c] {c: Integer(5000)}"},
        {"MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:Q) RETURN count(*) AS c, count(b) AS m",
         "[c, m] {c: Integer(5000), m: Integer(0)}"},
        {"MATCH (a:P), (b:P) WHERE a.v < 90 AND b.v < 90 RETURN count(*) AS c", "[c] {c: Integer(8100)}"},
        // Long lists: a cut inside building or walking one is the same cancellation.
        {"UNWIND range(1, 100000) AS i WITH i WHERE i % 7 = 0 RETURN count(*) AS c", "[c] {c: Integer(14285)}"},
        {"WITH range(1, 100000) AS xs RETURN size([x IN xs WHERE x % 3 = 0 | x * 2]) AS c", "[c] {c: Integer(33333)}"},
        {"RETURN reduce(s = 0, x IN range(1, 100000) | s + x) AS s, any(x IN range(1, 100000) WHERE x = 99999) AS hit",
         "[s, hit] {hit: Bool(true), s: Integer(5000050000)}"},
    };
    const std::string cancelled = "RuntimeError: Cypher execution error: storage: read was cancelled";
    for (const auto& [query, answer] : cases) {
        SCOPED_TRACE(query);
        uint64_t cuts = 0;
        for (uint64_t at = 1;; at += at < 48 ? 1 : at / 6) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            ASSERT_LT(at, 1000000u) << "the read never ends";
            setting.cancel = CancelToken();
            const korvel::testing::CheckCounter counter(setting.cancel, at);
            const std::string got = text(query);
            if (got != cancelled) {
                EXPECT_EQ(got, answer);
                break;
            }
            ++cuts;
            ASSERT_EQ(session->staged().size(), 0u);
        }
        EXPECT_GT(cuts, 2u);
        setting.cancel = CancelToken();
        EXPECT_EQ(text(query), answer);
    }
}

// Operators that hold every row, and loops over long lists, check the request's limits as they
// go: each adds at least one check per 4096 rows or elements beyond what the same statement
// without it makes, so none works long between two checks.
TEST_P(RequestTest, RowSetsAndLongListsAreCheckedAsTheyGrow) {
    const CountedChecksOnly counted;
    const std::string rows = "UNWIND range(1, $n) AS i WITH i, i % 1000 AS k ";
    const std::string list = "WITH range(1, $n) AS xs ";
    const std::string count = "RETURN count(*) AS c";
    // (statement with the operator or loop, the same statement without it); every row is kept
    // to the end, so both count the same rows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {rows + "WITH i, k ORDER BY k DESC, i " + count, rows + count},
        {rows + "WITH i, k ORDER BY k DESC, i LIMIT $m " + count, rows + count},
        {rows + "WITH DISTINCT i, k " + count, rows + count},
        {rows + "WITH i, k, count(*) AS n " + count, rows + count},
        {rows + "WITH collect(i) AS xs RETURN size(xs) AS c", rows + count},
        {rows + "RETURN count(DISTINCT i) AS c", rows + count},
        {rows + "RETURN count(i) AS c", rows + count},
        {rows + count, "RETURN 1 AS c"},
        {list + "RETURN size([x IN xs WHERE x % 3 = 0 | x * 2]) AS c", list + "RETURN size(xs) AS c"},
        {list + "RETURN reduce(s = 0, x IN xs | s + x) AS c", list + "RETURN size(xs) AS c"},
        {list + "RETURN all(x IN xs WHERE x > 0) AS c", list + "RETURN size(xs) AS c"},
        {"RETURN size(range(1, $n)) AS c", "RETURN $n AS c"},
    };
    constexpr int64_t kSmall = 4096 * 4, kLarge = 4096 * 20;
    auto checks = [&](const std::string& query, int64_t n) {
        setting.cancel = CancelToken();
        const korvel::testing::CheckCounter counter(setting.cancel, 0);
        const std::string got = text(query, Params{{"n", RuntimeValue::integer(n)}, {"m", RuntimeValue::integer(n - 1)}});
        EXPECT_EQ(got.rfind("[c] {c: ", 0), 0u) << query << ": " << got;
        return static_cast<int64_t>(counter.checks());
    };
    for (const auto& [with, without] : cases) {
        const int64_t added = (checks(with, kLarge) - checks(with, kSmall)) -
                              (checks(without, kLarge) - checks(without, kSmall));
        EXPECT_GE(added, (kLarge - kSmall) / 4096) << with;
    }
}

// A ring of 60 :N nodes, each with three outgoing :R relationships, a :M node on a self loop
// and a relationship to a node that does not exist: paths multiply by three per hop.
void build_path_graph(WriterSession& s) {
    for (uint64_t i = 0; i < 60; ++i) {
        ASSERT_TRUE(s.upsert_node(node_n(i), {"N"}, PropertyMap{{"i", Value::i64(static_cast<int64_t>(i))}}).ok());
        for (uint64_t step : {1, 7, 11}) ASSERT_TRUE(s.upsert_edge("R", node_n(i), node_n((i + step) % 60), {}).ok());
    }
    ASSERT_TRUE(s.upsert_node(node_n(100), {"M"}, {}).ok());
    ASSERT_TRUE(s.upsert_edge("R", node_n(100), node_n(100), {}).ok());
    ASSERT_TRUE(s.upsert_edge("S", node_n(3), node_n(100), {}).ok());
    ASSERT_TRUE(s.upsert_edge("S", node_n(100), node_n(5), {}).ok());
    ASSERT_TRUE(s.upsert_edge("R", node_n(4), node_n(999), {}).ok());
    ASSERT_TRUE(s.commit_batch().ok());
}

TEST_P(RequestTest, ARequestPastItsMemoryBudgetFailsNamingTheOperator) {
    build_path_graph(*session);
    setting.memory_budget = 1 << 20;
    const std::string refused = "RuntimeError: Cypher execution error: query exceeded its memory budget of 1048576 "
                                "bytes in {} (set KORVEL_QUERY_MEMORY_BYTES to change the budget)";
    auto refusal = [&](const std::string& op) { return std::string(refused).replace(refused.find("{}"), 2, op); };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MATCH (a:N)-[*1..6]->(b) RETURN a.i AS a, b.i AS b", "Expand"},
        {"MATCH p = (a:N)-[*1..6]->(b) RETURN p", "Expand"},
        {"MATCH (a:N), (b:N), (c:N) RETURN a, b, c", "CrossProduct"},
        // A write whose read explodes stages nothing.
        {"MATCH (a:N), (b:N), (c:N) CREATE (:X)", "CrossProduct"},
        {"MATCH (a:N)-[*1..6]->(b) CREATE (:X)", "Expand"},
    };
    for (const auto& [query, op] : cases) {
        ASSERT_TRUE(session->discard_pending().ok());
        ASSERT_TRUE(session->upsert_node(node_n(500), {"X"}, {}).ok());
        EXPECT_EQ(text(query), refusal(op)) << query;
        // A read leaves the staged batch as it was; a failing write drops it whole.
        const bool writes = query.find("CREATE") != std::string::npos;
        EXPECT_EQ(session->staged().size(), writes ? 0u : 1u) << query;
    }
    ASSERT_TRUE(session->discard_pending().ok());
    // The session goes on: nothing was committed, and small requests pass the same budget.
    EXPECT_EQ(text("MATCH (n:X) RETURN count(n) AS c"), "[c] {c: Integer(0)}");
    EXPECT_EQ(text("MATCH (a:N {i: 0})-[:R]->(b) RETURN count(b) AS c"), "[c] {c: Integer(3)}");
    ASSERT_TRUE(run("CREATE (:X)").ok());
    EXPECT_EQ(text("MATCH (n:X) RETURN count(n) AS c"), "[c] {c: Integer(1)}");
}

// count(*) over a variable-length pattern walks the paths without holding them: under a budget
// the rows would pass many times over, it gives what counting the rows gives without one.
TEST_P(RequestTest, CountingVariableLengthPathsHoldsNoPaths) {
    build_path_graph(*session);
    const std::vector<std::string> patterns = {
        "(a:N)-[*1..3]->(b)",   "(a:N)<-[*2..3]-(b)",   "(a:N)-[*1..3]-(b)",     "(a:N)-[:R*1..2]->(b:N)",
        "(a:N)-[*3]->(b)",      "(a)-[*1..4]->(b:M)",   "(a:M)-[*1..3]-(b)",     "(a:N)-[:S|R*2..3]->(b:N)",
        "(a:N)-[r*1..2]->(b)",  "(a:N {i: 4})-[*1..2]->(b)",
    };
    for (const std::string& pattern : patterns) {
        setting.memory_budget = UINT64_MAX;
        // Reading b keeps the rows: the general expansion counts them.
        const std::string rows = text("MATCH " + pattern + " RETURN count(b) AS c");
        ASSERT_EQ(rows.rfind("[c] {c: Integer(", 0), 0u) << pattern << ": " << rows;
        setting.memory_budget = 64 << 10;
        EXPECT_EQ(text("MATCH " + pattern + " RETURN count(*) AS c"), rows) << pattern;
    }
    // The explosion the budget refuses to hold is counted within it.
    setting.memory_budget = UINT64_MAX;
    const std::string all = text("MATCH (a:N)-[*1..6]->(b) RETURN count(b) AS c");
    setting.memory_budget = 1 << 20;
    EXPECT_EQ(text("MATCH (a:N)-[*1..6]->(b) RETURN count(*) AS c"), all);
    EXPECT_NE(text("MATCH (a:N)-[*1..6]->(b) RETURN count(b) AS c").find("memory budget"), std::string::npos);
}

// A caller that stopped waiting while the statement ran (its token not fired yet) is asked once
// before the commit: the statement's writes are taken back and what was staged before it stays.
TEST_P(RequestTest, AWriteWhoseCallerStoppedWaitingIsTakenBackBeforeItsCommit) {
    ASSERT_TRUE(session->upsert_node(node_n(7), {"Before"}, {}).ok());
    int asked = 0;
    setting.still_awaited = [&] {
        ++asked;
        return false;
    };
    EXPECT_EQ(text("UNWIND range(1, 100) AS x CREATE (:C {x: x})"),
              "RuntimeError: Cypher execution error: storage: read was cancelled");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(session->staged().size(), 1u);
    // A failing statement is not asked, and still drops the whole batch.
    EXPECT_NE(text("UNWIND 1 AS x CREATE (:Q)").find("Cypher execution error"), std::string::npos);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(session->staged().size(), 0u);
    ASSERT_TRUE(session->upsert_node(node_n(7), {"Before"}, {}).ok());
    setting.still_awaited = [&] {
        ++asked;
        return true;
    };
    EXPECT_EQ(text("CREATE (:C {x: 0})"), "[]");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(session->staged().size(), 0u);
    setting.still_awaited = nullptr;
    EXPECT_EQ(text("MATCH (n) RETURN count(n) AS c"), "[c] {c: Integer(2)}");
}

// The caller's flag reaches the write's commit as well, up to its durable writes: a write cut at
// any check, its commit's included, is reported cancelled, is taken back leaving what was staged
// before it, and commits nothing; uncut, it commits with that earlier write.
TEST_P(RequestTest, AWriteCutAtAnyCheckBeforeItsDurableWritesIsTakenBack) {
    constexpr int64_t kRows = 20000;
    ASSERT_EQ(text("CREATE (:Old)"), "[]");
    const uint64_t version = manifest_version();
    ASSERT_TRUE(session->upsert_node(node_n(7), {"Before"}, {}).ok());
    const std::string create = "UNWIND range(1, $n) AS i CREATE (:T {i: i})";
    const Params params{{"n", RuntimeValue::integer(kRows)}};
    const CountedChecksOnly counted;
    uint64_t cut_in_commit = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        setting.cancel = CancelToken();
        uint64_t checks_before_commit = UINT64_MAX;
        std::string got;
        {
            const korvel::testing::CheckCounter counter(setting.cancel, at);
            setting.still_awaited = [&] {
                checks_before_commit = counter.checks();
                return true;
            };
            got = text(create, params);
        }
        if (got == "[]") break;
        ASSERT_EQ(got, "RuntimeError: Cypher execution error: storage: read was cancelled");
        if (at > checks_before_commit) ++cut_in_commit;
        ASSERT_EQ(session->staged().size(), 1u);
        ASSERT_EQ(manifest_version(), version);
        ASSERT_FALSE(session->committer().poisoned());
        ASSERT_LT(at, 1000u) << "the statement never ends";
    }
    // The commit's walks over the batch check every 4096 nodes.
    EXPECT_GE(cut_in_commit, 2 * static_cast<uint64_t>(kRows) / 4096);
    setting.still_awaited = nullptr;
    setting.cancel = CancelToken();
    EXPECT_EQ(manifest_version(), version + 1);
    EXPECT_EQ(session->staged().size(), 0u);

    session.reset();
    session = open_session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(text("MATCH (t:T) RETURN count(t) AS c, sum(t.i) AS s"),
              "[c, s] {c: Integer(20000), s: Integer(200010000)}");
    EXPECT_EQ(text("MATCH (n) WHERE NOT n:T RETURN count(n) AS c"), "[c] {c: Integer(2)}");
}

TEST_P(RequestTest, ProceduresAreDispatched) {
    // The dispatcher answers (here with its refusal), instead of the runner being absent.
    const std::string r = text("CALL algo.PageRank()");
    EXPECT_NE(r.find("unknown procedure `algo.PageRank`"), std::string::npos) << r;
}

TEST_P(RequestTest, RequestsAtOneManifestVersionShareOneStatisticsView) {
    statistics::ViewCache views;
    setting.views = &views;
    EXPECT_EQ(text("MATCH (n:L) RETURN count(*) AS c"), "[c] {c: Integer(0)}");
    EXPECT_EQ(text("MATCH (n:L) WHERE n.n = 1 RETURN n.n AS n"), "[n]");
    EXPECT_EQ(views.builds(), 1u);

    // A committed write is a new manifest version: the next request plans against a new view
    // (the write itself was planned against the old one).
    const uint64_t before = manifest_version();
    ASSERT_TRUE(run("CREATE (:L {n: 1})").ok());
    ASSERT_GT(manifest_version(), before);
    EXPECT_EQ(views.builds(), 1u);
    EXPECT_EQ(text("MATCH (n:L) WHERE n.n = 1 RETURN n.n AS n"), "[n] {n: Integer(1)}");
    EXPECT_EQ(text("MATCH (n:L) RETURN count(*) AS c"), "[c] {c: Integer(1)}");
    EXPECT_EQ(views.builds(), 2u);

    // So is a schema change, whose declarations the new view carries.
    ASSERT_TRUE(run("CREATE CONSTRAINT l_n FOR (n:L) REQUIRE n.n IS UNIQUE").ok());
    EXPECT_EQ(text("MATCH (n:L) WHERE n.n = 1 RETURN n.n AS n"), "[n] {n: Integer(1)}");
    EXPECT_EQ(views.builds(), 3u);
    auto view = views.view_for(session->manifest_state().manifest);
    EXPECT_TRUE(view->label_stats.at("L").properties.at("n").unique);
    EXPECT_EQ(views.builds(), 3u);
}

TEST_P(RequestTest, IndexedSimilarityQueriesAnswerAsWithoutTheIndex) {
    // Ties, a node without a vector, and one of another label.
    ASSERT_TRUE(run("UNWIND [['a', [1.0, 0.0, 0.0]], ['b', [0.0, 1.0, 0.0]], ['c', [1.0, 1.0, 0.0]], "
                    "['d', [2.0, 0.0, 0.0]], ['e', null]] AS p CREATE (:Doc {name: p[0], emb: p[1], big: p[0] > 'b'})")
                    .ok());
    ASSERT_TRUE(run("CREATE (:Other {name: 'o', emb: [1.0, 0.0, 0.0]})").ok());
    const Params q{{"q", RuntimeValue::list({RuntimeValue::float64(1.0), RuntimeValue::float64(0.1),
                                             RuntimeValue::float64(0.0)})},
                   {"k", RuntimeValue::integer(3)}};
    const std::vector<std::string> queries = {
        "MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.emb, $q) DESC LIMIT 1",
        "MATCH (n:Doc) RETURN n.name AS name, cosine_similarity(n.emb, $q) AS s ORDER BY s DESC LIMIT $k",
        "MATCH (n:Doc) WHERE n.big RETURN n.name AS name ORDER BY cosine_similarity($q, n.emb) DESC LIMIT 2",
        "MATCH (n:Doc) RETURN n.name AS name ORDER BY dot_product(n.emb, $q) DESC LIMIT 10",
        "MATCH (n:Doc) RETURN n.name AS name ORDER BY euclidean_distance(n.emb, $q) LIMIT 10",
    };
    // A similarity search returns nodes that have a score: without the index the same queries
    // over the nodes with a vector (a null score would rank first when descending).
    const std::vector<std::string> scored = {
        "MATCH (n:Doc) WHERE n.emb IS NOT NULL RETURN n ORDER BY cosine_similarity(n.emb, $q) DESC LIMIT 1",
        "MATCH (n:Doc) WHERE n.emb IS NOT NULL RETURN n.name AS name, cosine_similarity(n.emb, $q) AS s "
        "ORDER BY s DESC LIMIT $k",
        "MATCH (n:Doc) WHERE n.big AND n.emb IS NOT NULL RETURN n.name AS name "
        "ORDER BY cosine_similarity($q, n.emb) DESC LIMIT 2",
        "MATCH (n:Doc) WHERE n.emb IS NOT NULL RETURN n.name AS name ORDER BY dot_product(n.emb, $q) DESC LIMIT 10",
        "MATCH (n:Doc) WHERE n.emb IS NOT NULL RETURN n.name AS name ORDER BY euclidean_distance(n.emb, $q) LIMIT 10",
    };
    std::vector<std::string> plain;
    for (const auto& query : scored) plain.push_back(text(query, q));
    // Without the index the node without a vector ranks first.
    EXPECT_NE(text(queries[0], q).find("String(\"e\")"), std::string::npos) << text(queries[0], q);
    for (const char* index : {"CREATE VECTOR INDEX c ON :Doc(emb) METRIC cosine DIMENSION 3",
                              "CREATE VECTOR INDEX d ON :Doc(emb) METRIC dot DIMENSION 3",
                              "CREATE VECTOR INDEX e ON :Doc(emb) METRIC euclidean DIMENSION 3"}) {
        ASSERT_EQ(text(index), "[]") << index;
    }
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(plain[i].rfind("RuntimeError", 0), std::string::npos) << plain[i];
        EXPECT_EQ(text(queries[i], q), plain[i]) << queries[i];
    }
}

TEST_P(RequestTest, QueryNodesAndTheOrderedQueryGiveTheSameRows) {
    ASSERT_TRUE(run("UNWIND range(0, 29) AS i CREATE (:Doc {name: 'd' + toString(i), tag: CASE i % 3 WHEN 0 THEN 'a' "
                    "ELSE 'b' END, emb: vector([toFloat(i % 5) - 2.0, toFloat(i % 7) - 3.0])})")
                    .ok());
    ASSERT_EQ(text("CREATE VECTOR INDEX doc_emb ON :Doc(emb) METRIC cosine DIMENSION 2"), "[]");
    const Params q{{"q", RuntimeValue::list({RuntimeValue::float64(1.0), RuntimeValue::float64(-0.5)})}};
    struct Pair {
        const char* call;
        const char* ordered;
    } pairs[] = {
        {"CALL db.index.vector.queryNodes('doc_emb', 5, $q) YIELD node, score RETURN node.name AS name, score",
         "MATCH (n:Doc) RETURN n.name AS name, cosine_similarity(n.emb, $q) AS score ORDER BY score DESC LIMIT 5"},
        {"CALL db.index.vector.queryNodes('doc_emb', 4, $q, {ef: 8, filter: {tag: 'a'}}) YIELD node, score "
         "RETURN node.name AS name, score",
         "MATCH (n:Doc) WHERE n.tag = 'a' RETURN n.name AS name, cosine_similarity(n.emb, $q) AS score "
         "ORDER BY score DESC LIMIT 4"},
        {"CALL db.index.vector.queryNodes('doc_emb', 0, $q) YIELD node RETURN node.name AS name",
         "MATCH (n:Doc) RETURN n.name AS name ORDER BY cosine_similarity(n.emb, $q) DESC LIMIT 0"},
    };
    // Both executors run the ordered query through the same search.
    for (bool factorize : {false, true}) {
        setting.switches = query_switches::Switches{false, factorize};
        for (const Pair& p : pairs) {
            const std::string called = text(p.call, q);
            EXPECT_EQ(called.rfind("[name", 0), 0u) << called;
            EXPECT_EQ(called, text(p.ordered, q)) << p.call << " factorized " << factorize;
        }
    }
    setting.switches.reset();
    EXPECT_NE(text(pairs[0].call, q).find("score: Float("), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"CALL db.index.vector.queryNodes('nope', 3, [1.0, 0.0])", "no vector index named `nope`"},
        {"CALL db.index.vector.queryNodes('doc_emb', -1, [1.0, 0.0])", "queryNodes `k` must be a non-negative integer"},
        {"CALL db.index.vector.queryNodes('doc_emb', 3, [1.0, 0.0], {ef: 2.5})",
         "queryNodes option `ef` must be a non-negative integer"},
        {"CALL db.index.vector.queryNodes('doc_emb', 3, [0.0/0.0, 1.0])",
         "vector query contains a non-finite component (NaN or infinity)"},
        {"CALL db.index.vector.queryNodes('doc_emb', 3, [1.0, 0.0], {filter: {n: {between: [1, 2]}}})",
         "`filter` `n`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)"},
        {"CALL db.index.vector.queryNodes('doc_emb', 3, [1.0, 0.0, 2.0])", "vector dimension mismatch (2 vs 3)"},
        {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.emb, [0.0/0.0, 1.0]) DESC LIMIT 2",
         "vector query contains a non-finite component (NaN or infinity)"},
    };
    for (const auto& [query, message] : refusals) {
        const std::string got = text(query);
        EXPECT_NE(got.find(message), std::string::npos) << query << "\n" << got;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RequestTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
