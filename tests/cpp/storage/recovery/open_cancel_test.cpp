// An open cut at any check of its replay fails with Cancelled and changes nothing a later open
// reads: the next open rebuilds the same memtable and the same next LSN. The replay checks as it
// reads, decodes and applies a long log, not only between segments.
#include <gtest/gtest.h>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::testing {
namespace {

using OpenCancelTest = SessionTest;

TEST_P(OpenCancelTest, CancelAtEveryCheckOfTheReplayLeavesTheLogAsItWas) {
    // More segments than one read window, and segments larger than one check's worth of entries.
    constexpr uint64_t kSegments = 70;
    constexpr uint64_t kPerSegment = 300;
    constexpr uint64_t kBig = 9000;
    {
        auto s = open_session();
        ASSERT_TRUE(s);
        uint64_t n = 0;
        for (uint64_t seg = 0; seg < kSegments; ++seg) {
            for (uint64_t i = 0; i < kPerSegment; ++i) put(*s, ++n);
            // Later segments rewrite and delete nodes of earlier ones: the replay keeps the last.
            if (seg > 0) put(*s, seg * 7, {"M"});
            if (seg > 1) {
                ASSERT_TRUE(s->tombstone_node(node_n(seg * 11)).ok());
            }
            ASSERT_TRUE(s->commit_batch().ok());
        }
        for (uint64_t i = 0; i < kBig; ++i) put(*s, ++n);
        ASSERT_TRUE(s->commit_batch().ok());
    }
    const auto reference = open_session();
    ASSERT_TRUE(reference);
    const auto expected = contents(*memtable_of(*reference));
    const uint64_t next_lsn = reference->versions().next_lsn();
    const uint64_t next_wal_seq = reference->committer().next_wal_seq();
    ASSERT_EQ(expected.size(), kSegments * kPerSegment + kBig);  // a deleted node keeps its tombstone

    uint64_t cancelled = 0;
    std::unique_ptr<WriterSession> opened;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        StorageResult<std::unique_ptr<WriterSession>> r = err(StorageError::invariant("not run"));
        {
            CancelToken token;
            CheckCounter counter(token, at);
            const query_deadline::CancelScope scope(token);
            r = WriterSession::open(ns);
        }
        if (r.ok()) {
            opened = std::move(r).value();
            break;
        }
        ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        ++cancelled;
        ASSERT_LT(at, 5000u) << "the open never ends";
    }
    // A check per segment read, per 4096 entries decoded in a segment and per 4096 applied.
    EXPECT_GE(cancelled, kSegments + 1 + kBig / 4096 + (kSegments * kPerSegment + kBig) / 4096);
    EXPECT_EQ(contents(*memtable_of(*opened)), expected);
    EXPECT_EQ(opened->versions().next_lsn(), next_lsn);
    EXPECT_EQ(opened->committer().next_wal_seq(), next_wal_seq);
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenCancelTest, ::testing::ValuesIn(backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
