// What the open derives from the manifest's tables, and how it refuses a segment record whose
// entry names another LSN than the record.
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/protocol/manifest_load.h"
#include "storage/wal/wal_segment.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;
using testing::SessionTest;

using ReplayChecksTest = SessionTest;

// The next LSN starts past the tables' LSNs even with no WAL and no snapshot, saturating.
TEST_P(ReplayChecksTest, TableLsnsRaiseTheNextLsn) {
    // Each case pairs the largest LSN of a published table with the next LSN a fresh open must
    // report: 500 gives 501, while UINT64_MAX stays at UINT64_MAX because adding one would wrap to
    // 0.
    struct Case {
        const char* name;
        uint64_t table_max_lsn;
        uint64_t next_lsn;
    };
    const Case cases[] = {
        {"tables up to 500", 500, 501},
        {"tables at the top", UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        // Every case needs a store of its own, so the loop runs the fixture's setup and teardown
        // itself, in addition to the calls gtest makes around the test body.
        SetUp();
        // The first open leaves a manifest for load_current to read; its session is a temporary
        // that is gone before the manifest is changed below.
        ASSERT_TRUE(open_session());
        auto loaded = manifest::load_current(plain);
        ASSERT_TRUE(loaded.ok()) << c.name;
        Manifest next = loaded->manifest;
        next.version += 1;
        SstDescriptor d;
        d.id = uuid::new_v7();
        d.kind = SstKind::EdgesFwd;
        d.scope = "E";
        // Only the descriptor is published, with no segment beside it, so the expected LSN can
        // come from nothing but max_lsn.
        d.max_lsn = c.table_max_lsn;
        next.ssts.push_back(d);
        ASSERT_TRUE(
            manifest::commit(plain, WriterIdentity{uuid::new_v7(), next.epoch}, *loaded, next).ok())
            << c.name;
        auto again = open_session();
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->versions().next_lsn(), c.next_lsn) << c.name;
        EXPECT_EQ(again->committer().next_wal_seq(), 1u) << c.name;
        EXPECT_TRUE(memtable_of(*again)->empty()) << c.name;
        TearDown();
    }
}

TEST_P(ReplayChecksTest, EntryLsnMustEqualRecordLsn) {
    ASSERT_TRUE(open_session());
    // The entry is encoded with LSN 8 and then wrapped in a record with LSN 7, so both layers are
    // readable and only their numbers disagree.
    auto entry = WalEntry{MemKey::node(node_n(1)), nullptr, 8}.encode();
    ASSERT_TRUE(entry.ok());
    Manifest next = publish_segment({WalRecord::owned(7, *entry)}, 1, 7);
    // WriterSession::open is called directly because the test needs the error value itself.
    auto again = WriterSession::open(ns);
    ASSERT_FALSE(again.ok());
    const auto* c = again.error().get_if<storage_error::Corrupted>();
    ASSERT_NE(c, nullptr) << again.error().message();
    EXPECT_EQ(c->path, next.wal_segments.back().path);
    EXPECT_EQ(c->detail, "wal segment 1: WalEntry.lsn=8 differs from WalRecord.lsn=7");
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplayChecksTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
