// Reads that hop through many node and edge lookups, cancelled at any of their checks as
// Ctrl-C cancels them: each cut run fails as cancelled, and the same read run again gives the
// answer it gives uncut.
#include <gtest/gtest.h>

#include <set>

#include "query/session/session_fixture.h"
#include "storage/flush/check_counter.h"

namespace korvel::session::testing {
namespace {

using HopCancelTest = DriverTest;

TEST_P(HopCancelTest, ReadsCutAtEveryCheckGiveTheSameAnswerWhenRerun) {
    const CountedChecksOnly counted;
    // More nodes than one slice of a batched lookup, four relationships each, in tables: the
    // later levels of the walks read thousands of nodes in one batch.
    constexpr uint64_t kNodes = 6000;
    using korvel::testing::node_n;
    for (uint64_t i = 0; i < kNodes; ++i)
        ASSERT_TRUE(session->upsert_node(node_n(i), {"P"}, {{"v", Value::i64(int64_t(i))}}).ok());
    for (uint64_t i = 0; i < kNodes; ++i) {
        for (uint64_t to : {i * 7 + 1, i * 13 + 5, i + 1, i * 3 + 2})
            ASSERT_TRUE(session->upsert_edge("PR", node_n(i), node_n(to % kNodes), {}).ok());
    }
    ASSERT_TRUE(session->commit_batch().ok());
    ASSERT_TRUE(korvel::testing::flush_session(*session, ns).ok());

    const char* reads[] = {
        "MATCH (a:P)-[:PR*1..3]->(b) WHERE a.v < 100 RETURN count(*) AS c",
        "MATCH (a:P)-[:PR]->(b)-[:PR]->(c)-[:PR]->(d) WHERE a.v < 100 RETURN count(*) AS c, sum(d.v) AS s",
        "MATCH (a:P) WHERE a.v < 100 OPTIONAL MATCH (a)-[:PR*1..2]->(b) RETURN count(b) AS c",
        "MATCH (a:P)-[:PR*1..3]->(b) WHERE a.v < 100 AND b.v < 2000 RETURN count(*) AS c",
    };
    for (const char* read : reads) {
        SCOPED_TRACE(read);
        const std::string whole = text(read);
        ASSERT_EQ(whole.find("cancelled"), std::string::npos) << whole;
        uint64_t checks = 0;
        {
            CancelToken never;
            const korvel::testing::CheckCounter counter(never, 0);
            ASSERT_EQ(text(read), whole);
            checks = counter.checks();
        }
        // A walk looks at the limits at every lookup, thousands of times: it is cut at its first
        // and last checks and at checks spread evenly in between.
        std::set<uint64_t> cuts{1, 2, 3, checks - 1, checks};
        for (uint64_t k = 1; k < 24; ++k) cuts.insert(checks * k / 24);
        for (uint64_t at : cuts) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at) + " of " + std::to_string(checks));
            CancelToken token;
            setting.cancel = token;
            QueryOutcome r = [&] {
                korvel::testing::CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                return run(read);
            }();
            setting.cancel = CancelToken();
            ASSERT_FALSE(r.ok()) << outcome_text(r);
            ASSERT_NE(failure_text(r.error()).find("cancelled"), std::string::npos) << failure_text(r.error());
        }
        EXPECT_EQ(text(read), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, HopCancelTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
