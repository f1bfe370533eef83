// A commit cancelled at any of its cancellation checks writes nothing and leaves the batch staged
// exactly as it was (LSNs, WAL sequence, manifest, memtable), so the next commit publishes all of
// it; the walk that orders a large batch checks on its way, not only the encoding after it.
#include <gtest/gtest.h>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::testing {
namespace {

using CommitCancelTest = SessionTest;

TEST_P(CommitCancelTest, CancelAtEveryCheckKeepsTheBatchForTheNextCommit) {
    // Enough writes for the ordering walk to check several times; a rewritten node (its first
    // write replaced in the batch), edges and a tombstone of a committed node.
    constexpr uint64_t kNodes = 40000;
    auto s = open_session();
    put(*s, kNodes + 1);
    commit(*s);
    for (uint64_t n = 1; n <= kNodes; ++n) put(*s, n);
    ASSERT_TRUE(s->upsert_node(node_n(7), {"L"}, {{"n", Value::i64(-7)}}).ok());
    for (uint64_t n = 1; n < 100; ++n) ASSERT_TRUE(s->upsert_edge("R", node_n(n), node_n(n + 1), {}).ok());
    ASSERT_TRUE(s->tombstone_node(node_n(kNodes + 1)).ok());

    const SessionState before = state_of(*s);
    const auto memtable = contents(*memtable_of(*s));
    const auto segments = wal::list_segments(plain);
    ASSERT_TRUE(segments.ok());

    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        StorageResult<std::optional<CommitOutcome>> r = std::optional<CommitOutcome>();
        {
            CancelToken token;
            CheckCounter counter(token, at);
            const query_deadline::CancelScope scope(token);
            r = s->commit_batch();
        }
        if (r.ok()) break;
        ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        ++cancelled;
        ASSERT_EQ(state_of(*s), before);
        ASSERT_EQ(contents(*memtable_of(*s)), memtable);
        auto now = wal::list_segments(plain);
        ASSERT_TRUE(now.ok());
        ASSERT_EQ(now->size(), segments->size()) << "a cancelled commit wrote a segment";
        ASSERT_LT(at, 1000u) << "the commit never ends";
    }
    // The ordering walk's checks come before the encoding's: at least one per 16k writes.
    EXPECT_GE(cancelled, kNodes / 4096 + kNodes / 16384);
    EXPECT_EQ(s->manifest_state().pointer.version, before.manifest_version + 1);
    EXPECT_EQ(s->staged().size(), 0u);

    s.reset();
    auto again = open_session();
    for (uint64_t n = 1; n <= kNodes + 1; ++n) {
        auto got = again->snapshot().lookup_node_by_id(node_n(n));
        ASSERT_TRUE(got.ok()) << n;
        if (n == kNodes + 1) {
            EXPECT_FALSE(got->has_value());
            continue;
        }
        ASSERT_TRUE(got->has_value()) << n;
        EXPECT_EQ((*got)->properties.at("n"), Value::i64(n == 7 ? -7 : static_cast<int64_t>(n))) << n;
    }
    EXPECT_EQ(contents(*memtable_of(*again)).size(), kNodes + 1 + 99);
}

INSTANTIATE_TEST_SUITE_P(Stores, CommitCancelTest, ::testing::ValuesIn(backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
