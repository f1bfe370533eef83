// Bulk write statements cancelled at any of their checks, as Ctrl-C cancels them (the caller's
// flag installed around the whole request, its commit included): the statement stages nothing,
// its unique-key claims are taken back, the committed graph is the one before it, and the next
// statement runs normally.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "query/session/session_fixture.h"
#include "storage/flush/check_counter.h"

namespace korvel::session::testing {
namespace {

class CreateCancelTest : public DriverTest {
protected:
    // `statement` with the caller's flag raised at its `at`-th check, checks counted by rows only.
    QueryOutcome run_cut_at(uint64_t at, const std::string& statement, const Params& params = {}) {
        CancelToken token;
        setting.cancel = token;
        QueryOutcome r = [&] {
            const CountedChecksOnly counted;
            korvel::testing::CheckCounter counter(token, at);
            const query_deadline::CancelScope scope(token);
            return run(statement, params);
        }();
        setting.cancel = CancelToken();
        return r;
    }
};

// `n` records {key: 'k<i>', v: i}.
Params keyed_rows(int64_t n) {
    RuntimeList rows;
    for (int64_t i = 0; i < n; ++i) {
        rows.push_back(RuntimeValue::map(
            {{"key", RuntimeValue::string("k" + std::to_string(i))}, {"v", RuntimeValue::integer(i)}}));
    }
    return {{"rows", RuntimeValue::list(std::move(rows))}};
}

struct CancelCase {
    const char* name;
    std::vector<std::string> setup;  // committed before the statement
    std::string statement;
    Params params;
    uint64_t least_cancelled;  // the statement has at least this many checks
    std::string check;         // read after a reopen
    std::string expected;
};

TEST_P(CreateCancelTest, CancelAtEveryCheckStagesNothing) {
    // Enough rows for several chunks of staged nodes and several checks of the commit's walk.
    constexpr int64_t kRows = 20000;
    // The MERGE and SET cases check every row: a few hundred keep the cuts quick. Some keys
    // exist before, so both the matched and the created branches are cut.
    constexpr int64_t kKeyed = 300;
    const std::vector<CancelCase> cases = {
        {"UNWIND CREATE",
         {"CREATE (:Old {i: 0})"},
         "UNWIND range(1, $n) AS i CREATE (:T {i: i, name: 'n' + toString(i)})",
         {{"n", RuntimeValue::integer(kRows)}},
         static_cast<uint64_t>(kRows) / 4096,
         "MATCH (t:T) RETURN count(t) AS c, sum(t.i) AS s, max(t.name) AS m",
         "[c, s, m] {c: Integer(20000), m: String(\"n9999\"), s: Integer(200010000)}"},
        {"MERGE on a unique key",
         {"CREATE CONSTRAINT u_key FOR (u:U) REQUIRE u.key IS UNIQUE",
          "UNWIND range(0, 99) AS i CREATE (:U {key: 'k' + toString(i), v: -1})"},
         "UNWIND $rows AS r MERGE (u:U {key: r.key}) ON CREATE SET u.v = r.v ON MATCH SET u.v = r.v + 1000",
         keyed_rows(kKeyed),
         kKeyed,
         "MATCH (u:U) RETURN count(u) AS c, sum(u.v) AS s",
         "[c, s] {c: Integer(300), s: Integer(144850)}"},
        {"SET by a unique key",
         {"CREATE CONSTRAINT s_key FOR (s:S) REQUIRE s.key IS UNIQUE",
          "UNWIND range(0, 99) AS i CREATE (:S {key: 'k' + toString(i), v: -1})"},
         "UNWIND $rows AS r MATCH (s:S {key: r.key}) SET s.v = r.v",
         keyed_rows(kKeyed),
         100,
         "MATCH (s:S) RETURN count(s) AS c, sum(s.v) AS s",
         "[c, s] {c: Integer(100), s: Integer(4950)}"},
    };
    const CountedChecksOnly counted;
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& q : c.setup) ASSERT_EQ(text(q), "[]") << q;
        const uint64_t version = manifest_version();
        uint64_t cancelled = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            CancelToken token;
            setting.cancel = token;
            QueryOutcome r = [&] {
                korvel::testing::CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                return run(c.statement, c.params);
            }();
            if (r.ok()) break;
            ASSERT_NE(failure_text(r.error()).find("cancelled"), std::string::npos) << failure_text(r.error());
            ++cancelled;
            ASSERT_EQ(session->staged().size(), 0u);
            ASSERT_EQ(manifest_version(), version);
            ASSERT_FALSE(session->committer().poisoned());
            ASSERT_LT(at, 5000u) << "the statement never ends";
        }
        EXPECT_GT(cancelled, c.least_cancelled);
        setting.cancel = CancelToken();
        EXPECT_EQ(manifest_version(), version + 1);
    }

    session.reset();
    session = open_session();
    ASSERT_NE(session, nullptr);
    for (const CancelCase& c : cases) EXPECT_EQ(text(c.check), c.expected) << c.name;
    EXPECT_EQ(text("MATCH (o:Old) RETURN count(o) AS c"), "[c] {c: Integer(1)}");
}

const char* const kKeyedNodes[] = {
    "CREATE CONSTRAINT u_key FOR (u:U) REQUIRE u.key IS UNIQUE",
    "UNWIND range(0, 2999) AS i CREATE (:U {key: 'k' + toString(i), v: i})",
};

// The values v of the two nodes pair `i` links: distinct for the first 9 million pairs.
std::pair<int64_t, int64_t> linked(int64_t i) { return {i % 3000, (i * 7 + i / 3000 + 1) % 3000}; }

// `n` pairs {a: <key>, b: <key>}: the keys of the nodes `linked` names, or keys no node holds.
Params key_pairs(int64_t n, bool held) {
    RuntimeList pairs;
    const std::string prefix = held ? "k" : "missing";
    for (int64_t i = 0; i < n; ++i) {
        const auto [a, b] = linked(i);
        pairs.push_back(RuntimeValue::map({{"a", RuntimeValue::string(prefix + std::to_string(a))},
                                           {"b", RuntimeValue::string(prefix + std::to_string(b))}}));
    }
    return {{"pairs", RuntimeValue::list(std::move(pairs))}};
}

const char* const kLinkPairs =
    "UNWIND $pairs AS p MATCH (a:U {key: p.a}), (b:U {key: p.b}) CREATE (a)-[:R]->(b)";

// Checks of a statement run whole, counted by row counts only.
uint64_t checks_of(const std::function<QueryOutcome()>& run) {
    const CountedChecksOnly counted;
    CancelToken never;
    korvel::testing::CheckCounter counter(never, 0);
    EXPECT_TRUE(run().ok());
    return counter.checks();
}

// The key lookups below a write over a long list look at the limits about as often per element as
// over a short one (the request's own checks aside): a slice of the list at a time, not the whole
// list between two checks.
TEST_P(CreateCancelTest, ReadBelowAWriteChecksAsOftenOverALongList) {
    for (const char* q : kKeyedNodes) ASSERT_EQ(text(q), "[]") << q;
    constexpr int64_t kSlice = 2048;
    const Params one = key_pairs(kSlice, false), eight = key_pairs(8 * kSlice + 1, false);
    const uint64_t short_run = checks_of([&] { return run(kLinkPairs, one); });
    const uint64_t long_run = checks_of([&] { return run(kLinkPairs, eight); });
    EXPECT_GE(long_run, 4 * short_run) << short_run << " checks over one slice";
}

// Cut anywhere (its reads over the list first, then its writes, then its commit), the statement
// stages nothing; whole, it links every pair.
TEST_P(CreateCancelTest, LinkingLookedUpNodesCutAtItsChecks) {
    for (const char* q : kKeyedNodes) ASSERT_EQ(text(q), "[]") << q;
    constexpr int64_t kPairs = 5000;
    const Params pairs = key_pairs(kPairs, true);
    std::set<std::pair<int64_t, int64_t>> links;
    for (int64_t i = 0; i < kPairs; ++i) links.insert(linked(i));
    int64_t sum = 0;
    for (const auto& [a, b] : links) sum += a * 10000 + b;
    const uint64_t version = manifest_version();
    // Every check of the reads, then a spread over the rows' writes and the commit.
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; at += at < 30 ? 1 : 997) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 20000u) << "the statement never ends";
        QueryOutcome r = run_cut_at(at, kLinkPairs, pairs);
        if (r.ok()) break;
        ASSERT_NE(failure_text(r.error()).find("cancelled"), std::string::npos) << failure_text(r.error());
        ++cancelled;
        ASSERT_EQ(session->staged().size(), 0u);
        ASSERT_EQ(manifest_version(), version);
    }
    EXPECT_GT(cancelled, 30u);
    EXPECT_EQ(text("MATCH (a:U)-[r:R]->(b:U) RETURN count(r) AS c, sum(a.v * 10000 + b.v) AS s"),
              "[c, s] {c: Integer(" + std::to_string(links.size()) + "), s: Integer(" + std::to_string(sum) + ")}");
}

// A node among many unflushed relationships is detached check by check: cut at any check nothing
// is staged, and whole, the node and exactly its relationships are gone.
TEST_P(CreateCancelTest, DetachDeleteAmongManyUnflushedEdgesCutAtEveryCheck) {
    for (const char* q : kKeyedNodes) ASSERT_EQ(text(q), "[]") << q;
    constexpr int64_t kPairs = 12000;
    ASSERT_EQ(text(kLinkPairs, key_pairs(kPairs, true)), "[]");
    std::set<std::pair<int64_t, int64_t>> links;
    for (int64_t i = 0; i < kPairs; ++i) links.insert(linked(i));
    const int64_t kept = std::count_if(links.begin(), links.end(), [](const auto& l) { return l.first >= 3 && l.second >= 3; });
    const uint64_t version = manifest_version();
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 1000u) << "the statement never ends";
        QueryOutcome r = run_cut_at(at, "MATCH (u:U) WHERE u.v < 3 DETACH DELETE u");
        if (r.ok()) break;
        ASSERT_NE(failure_text(r.error()).find("cancelled"), std::string::npos) << failure_text(r.error());
        ++cancelled;
        ASSERT_EQ(session->staged().size(), 0u);
        ASSERT_EQ(manifest_version(), version);
    }
    // Each node's incoming relationships are looked for over all 12000 unflushed ones, a few
    // thousand between two checks.
    EXPECT_GT(cancelled, 6u);
    EXPECT_EQ(text("MATCH (u:U) RETURN count(u) AS c"), "[c] {c: Integer(2997)}");
    EXPECT_EQ(text("MATCH (a:U)-[r:R]->(b:U) RETURN count(r) AS c"), "[c] {c: Integer(" + std::to_string(kept) + ")}");
}

INSTANTIATE_TEST_SUITE_P(Stores, CreateCancelTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
