// A bulk CREATE cancelled at any of its checks, as Ctrl-C cancels it (the caller's flag installed
// around the whole request, its commit included): the statement stages nothing, the committed
// graph is the one before it, and the next statement runs normally.
#include <gtest/gtest.h>

#include "query/session/session_fixture.h"
#include "storage/flush/check_counter.h"

namespace korvel::session::testing {
namespace {

using CreateCancelTest = DriverTest;

TEST_P(CreateCancelTest, CancelAtEveryCheckStagesNothing) {
    // Enough rows for several chunks of staged nodes and several checks of the commit's walk.
    constexpr int64_t kRows = 20000;
    ASSERT_EQ(text("CREATE (:Old {i: 0})"), "[]");
    const uint64_t version = manifest_version();
    const std::string create = "UNWIND range(1, $n) AS i CREATE (:T {i: i, name: 'n' + toString(i)})";
    const Params params{{"n", RuntimeValue::integer(kRows)}};

    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        CancelToken token;
        setting.cancel = token;
        QueryOutcome r = [&] {
            korvel::testing::CheckCounter counter(token, at);
            const query_deadline::CancelScope scope(token);
            return run(create, params);
        }();
        if (r.ok()) break;
        ASSERT_NE(failure_text(r.error()).find("cancelled"), std::string::npos) << failure_text(r.error());
        ++cancelled;
        ASSERT_EQ(session->staged().size(), 0u);
        ASSERT_EQ(manifest_version(), version);
        ASSERT_FALSE(session->committer().poisoned());
        ASSERT_LT(at, 1000u) << "the statement never ends";
    }
    EXPECT_GT(cancelled, static_cast<uint64_t>(kRows) / 4096);
    setting.cancel = CancelToken();
    EXPECT_EQ(manifest_version(), version + 1);

    session.reset();
    session = open_session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(text("MATCH (t:T) RETURN count(t) AS c, sum(t.i) AS s, max(t.name) AS m"),
              "[c, s, m] {c: Integer(20000), m: String(\"n9999\"), s: Integer(200010000)}");
    EXPECT_EQ(text("MATCH (o:Old) RETURN count(o) AS c"), "[c] {c: Integer(1)}");
}

INSTANTIATE_TEST_SUITE_P(Stores, CreateCancelTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
