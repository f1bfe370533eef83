/*
 * Drives a writer session's flush and compaction install through callbacks that the tests supply,
 * and checks what the session holds afterwards. The session hands a callback its current manifest
 * and writer id, plus the frozen memtable for a flush, and the callback returns either the
 * manifest it committed or an error. An error has to leave the memtable and manifest as they were
 * before the build, while a success empties the memtable on a flush and keeps it on a compaction
 * install. The remaining tests cover a poisoned session, the unique maps kept across a flush, and
 * which commits advance the generation.
 */
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/wal/wal_segment.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::contents;
using testing::node_n;
using testing::SessionTest;

class FlushInstallTest : public SessionTest {
protected:
    // A flush builder that records one level-0 descriptor per call and commits it.
    WriterSession::FlushFn committing_builder(std::vector<size_t>* frozen_sizes) {
        // The builder keeps the caller's pointer, so the vector must outlive it. One size is
        // pushed per call, which lets a test tell from the vector both how often the builder ran
        // and what it was given.
        return [this, frozen_sizes](const LoadedManifest& cur, const uuid::Bytes& writer_id,
                                    const Memtable& frozen) -> StorageResult<LoadedManifest> {
            frozen_sizes->push_back(frozen.size());
            Manifest next = cur.manifest;
            next.version += 1;
            next.writer_id = writer_id;
            SstDescriptor d;
            d.id = uuid::new_v7();
            d.scope = "L";
            d.max_lsn = 0;
            // The descriptor carries the highest LSN among the frozen entries: entries at LSNs 1
            // and 2 give 2.
            for (const auto& [k, e] : frozen) d.max_lsn = std::max(d.max_lsn, e.lsn);
            next.ssts.push_back(d);
            // The new manifest lists no WAL segments, so a reopen replays just those committed
            // after this flush.
            next.wal_segments.clear();
            return manifest::commit(ns, WriterIdentity{writer_id, cur.manifest.epoch}, cur, next);
        };
    }
};

TEST_P(FlushInstallTest, FailedBuildRestoresTheMemtableAfterCommittingTheBatch) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    put(*s, 2);  // staged: the flush commits it first
    size_t calls = 0;
    auto failing = [&](const LoadedManifest&, const uuid::Bytes&,
                       const Memtable& frozen) -> StorageResult<LoadedManifest> {
        ++calls;
        // Node 1 was committed earlier and node 2 by the flush itself, so the builder sees both.
        EXPECT_EQ(frozen.size(), 2u);
        return err(StorageError::invariant("upload failed"));
    };
    auto r = s->flush(failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(s->staged().size(), 0u);
    // The staged batch became segment 2 before the builder ran, so the failed build does not undo
    // that commit.
    EXPECT_TRUE(exists(ns.paths.wal_segment_path(2)));
    EXPECT_EQ(memtable_of(*s)->size(), 2u);
    EXPECT_EQ(s->snapshot().memtable()->size(), 2u);

    // A second flush writes them; afterwards the memtable is empty and LSNs continue.
    std::vector<size_t> sizes;
    auto ok = s->flush(committing_builder(&sizes));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(sizes, std::vector<size_t>{2});
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
    EXPECT_EQ(s->snapshot().memtable()->size(), 0u);
    EXPECT_EQ(s->manifest_state().manifest.ssts.size(), 1u);
    EXPECT_EQ(s->versions().l0_depth(), 1u);
    // The flushed writes used LSNs 1 and 2; emptying the memtable does not restart the count.
    EXPECT_EQ(put(*s, 3), 3u);

    // A reopen starts past the flushed LSNs and has nothing to replay.
    commit(*s);
    s.reset();
    auto again = open_session();
    ASSERT_TRUE(again);
    EXPECT_EQ(memtable_of(*again)->size(), 1u);
    EXPECT_EQ(again->versions().next_lsn(), 4u);
}

TEST_P(FlushInstallTest, PoisonedSessionCannotFlush) {
    auto s = open_session();
    // This segment occupies sequence 1, so the commit collides there and retries at 2, where the
    // injected failure poisons the session.
    ASSERT_TRUE(wal::write_segment(plain, WalSegment{1, {WalRecord::owned(9, "x")}}).ok());
    put(*s, 1);
    faulty->fail(testing::StoreOp::Put, "0000000000000002.wal");
    ASSERT_FALSE(s->commit_batch().ok());
    faulty->rule = nullptr;
    std::vector<size_t> sizes;
    auto r = s->flush(committing_builder(&sizes));
    ASSERT_FALSE(r.ok());
    // An empty vector shows that the flush was refused before the builder was called.
    EXPECT_TRUE(sizes.empty());
}

TEST_P(FlushInstallTest, FlushKeepsOnlyCompleteUniqueMaps) {
    auto s = open_session();
    const ConstraintChecker& idx = s->constraints();
    UniqueConstraintKey full{"L", {"a"}}, partial{"L", {"b"}};
    // A reservation scans the label into a complete map; a MERGE lookup seeds a partial one.
    ASSERT_TRUE(s->reserve_unique_keys("L", {{"a", Value::i64(1)}}, std::nullopt).ok());
    ASSERT_TRUE(s->reserve_unique_keys_batch("L", "b", {"1"}).ok());
    ASSERT_TRUE(idx.has_complete_map(full));
    ASSERT_TRUE(idx.has_map(partial));
    ASSERT_FALSE(idx.has_complete_map(partial));
    std::vector<size_t> sizes;
    ASSERT_TRUE(s->flush(committing_builder(&sizes)).ok());
    EXPECT_TRUE(idx.has_map(full));
    EXPECT_FALSE(idx.has_map(partial));
}

TEST_P(FlushInstallTest, RefusedInstallLeavesTheManifestState) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    uint64_t version = s->manifest_state().pointer.version;
    auto refused = s->install_prepared_compaction(
        [](const LoadedManifest&, const uuid::Bytes&) -> StorageResult<LoadedManifest> {
            return err(StorageError::precondition("basis changed"));
        });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(s->manifest_state().pointer.version, version);
    put(*s, 2);
    // The refused install used up no version, so this commit takes the very next one.
    EXPECT_EQ(commit(*s).manifest_version, version + 1);

    auto installed = s->install_prepared_compaction(
        [this](const LoadedManifest& cur, const uuid::Bytes& w) -> StorageResult<LoadedManifest> {
            // Only the version changes here and the WAL segments stay listed, in keeping with the
            // two memtable entries expected below.
            Manifest next = cur.manifest;
            next.version += 1;
            return manifest::commit(ns, WriterIdentity{w, cur.manifest.epoch}, cur, next);
        });
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(s->manifest_state().pointer.version, version + 2);
    EXPECT_EQ(memtable_of(*s)->size(), 2u);
}

TEST_P(FlushInstallTest, NodeCommitsAdvanceTheGenerationEdgeCommitsDoNot) {
    auto s = open_session();
    // This handle is held across both commits, so the later reads see the shared state advance in
    // place.
    auto gen = s->snapshot().generation_state();
    uint64_t g0 = gen->generation();
    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), {}).ok());
    commit(*s);
    EXPECT_EQ(gen->generation(), g0);
    // Node 1 was never upserted, only named as an edge endpoint, yet its tombstone counts as a
    // node write and moves the generation by one.
    ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
    commit(*s);
    EXPECT_EQ(gen->generation(), g0 + 1);
    EXPECT_EQ(s->edge_type_names(), std::vector<std::string>{"E"});
}

INSTANTIATE_TEST_SUITE_P(Stores, FlushInstallTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
