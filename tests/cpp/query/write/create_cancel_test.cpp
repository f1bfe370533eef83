// Bulk write statements cancelled at any of their checks, as Ctrl-C cancels them (the caller's
// flag installed around the whole request, its commit included): the statement stages nothing,
// its unique-key claims are taken back, the committed graph is the one before it, and the next
// statement runs normally.
#include <gtest/gtest.h>

#include "query/session/session_fixture.h"
#include "storage/flush/check_counter.h"

namespace korvel::session::testing {
namespace {

using CreateCancelTest = DriverTest;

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

INSTANTIATE_TEST_SUITE_P(Stores, CreateCancelTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
