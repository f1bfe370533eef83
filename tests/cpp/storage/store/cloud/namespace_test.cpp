// A namespace's manifest protocol end to end on every cloud emulator: bootstrap, writer claims,
// commits, reopening from the URI, and fencing of a writer whose epoch was claimed away.
#include <gtest/gtest.h>

#include "backends.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "emulator.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/writer_claim.h"
#include "storage/ingest/session_fixture.h"
#include "storage/ingest/writer_session.h"
#include "storage/store/store_uri.h"
#include "storage/wal/wal_frame.h"

namespace korvel::testing {
namespace {

class CloudNamespace : public ::testing::TestWithParam<CloudBackend> {
protected:
    NamespaceStore open(const std::string& uri) {
        auto opened = store_uri::open_store(uri);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        if (!opened.ok()) return NamespaceStore{nullptr, NamespacePaths("", "")};
        return NamespaceStore{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    }
    static Manifest successor(const LoadedManifest& base) {
        Manifest next = base.manifest;
        next.version = base.manifest.version + 1;
        next.writer_id = uuid::new_v7();
        next.created_at = Timestamp::now();
        return next;
    }
};

TEST_P(CloudNamespace, BootstrapCommitReopenAndFence) {
    ASSERT_TRUE(GetParam().make({}));  // the bucket
    std::string uri = GetParam().uri(fresh_root("ns"), "acme");
    NamespaceStore first = open(uri);
    ASSERT_TRUE(first.store);

    auto missing = manifest::load_current(first);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound)) << missing.error().message();
    auto boot = manifest::bootstrap(first, uuid::new_v7());
    ASSERT_TRUE(boot.ok()) << boot.error().message();
    auto claimed = manifest::claim_writer(first);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    auto [base, me] = *claimed;
    EXPECT_EQ(me.epoch, 1u);
    auto committed = manifest::commit(first, me, base, successor(base));
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    EXPECT_EQ(committed->pointer.version, 2u);

    // Another process opens the same URI: it sees the commit and claims the namespace.
    NamespaceStore second = open(uri);
    ASSERT_TRUE(second.store);
    auto loaded = manifest::load_current(second);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->pointer.version, 2u);
    EXPECT_EQ(loaded->pointer.epoch, 1u);
    auto second_claim = manifest::claim_writer(second);
    ASSERT_TRUE(second_claim.ok()) << second_claim.error().message();
    EXPECT_EQ(second_claim->second.epoch, 2u);

    // The first writer's next commit is fenced, and nothing of it becomes current.
    auto stale = manifest::commit(first, me, *committed, successor(*committed));
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(stale.error().is<storage_error::Fenced>()) << stale.error().message();
    auto now = manifest::load_current(second);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->pointer.epoch, 2u);
    EXPECT_EQ(now->pointer.version, 3u);
}

// The writer session over a cloud store: committed writes come back after a reopen, and the
// reopened writer fences the old one.
TEST_P(CloudNamespace, WriterSessionCommitsSurviveAReopen) {
    ASSERT_TRUE(GetParam().make({}));
    std::string uri = GetParam().uri(fresh_root("session"), "acme");
    auto first = WriterSession::open(open(uri));
    ASSERT_TRUE(first.ok()) << first.error().message();
    NodeId a = NodeId::generate(), b = NodeId::generate();
    PropertyMap props;
    props.emplace("name", Value::str("x"));
    ASSERT_TRUE((*first)->upsert_node(a, {"Person"}, props).ok());
    ASSERT_TRUE((*first)->upsert_edge("KNOWS", a, b, {}).ok());
    auto committed = (*first)->commit_batch();
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    ASSERT_TRUE(committed->has_value());
    ASSERT_TRUE((*first)->tombstone_node(b).ok());
    ASSERT_TRUE((*first)->commit_batch().ok());
    auto want = contents(*memtable_of(**first));
    uint64_t next_lsn = (*first)->versions().next_lsn();

    auto second = WriterSession::open(open(uri));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(contents(*memtable_of(**second)), want);
    EXPECT_EQ((*second)->versions().next_lsn(), next_lsn);

    ASSERT_TRUE((*first)->upsert_node(b, {"Person"}, {}).ok());
    auto fenced = (*first)->commit_batch();
    ASSERT_FALSE(fenced.ok());
    EXPECT_TRUE(fenced.error().is<storage_error::Fenced>()) << fenced.error().message();
}

// A batch whose segment is spooled and uploaded in parts: the segment is created only where no
// object is (a rival's segment at its seq is met and passed), and the batch survives a reopen.
TEST_P(CloudNamespace, LargeBatchesCommitThroughASpooledSegment) {
    ASSERT_TRUE(GetParam().make({}));
    std::string uri = GetParam().uri(fresh_root("large"), "acme");
    NamespaceStore ns = open(uri);
    auto first = WriterSession::open(ns);
    ASSERT_TRUE(first.ok()) << first.error().message();
    WriterSession& s = **first;
    PropertyMap props;
    props.emplace("blob", Value::str(std::string(6 << 20, 'b')));  // more than one upload part
    ASSERT_TRUE(s.upsert_node(NodeId::generate(), {"Person"}, props).ok());
    const uint64_t seq = s.committer().next_wal_seq();
    auto body = s.staged().encode_segment(seq);
    ASSERT_TRUE(body.ok()) << body.error().message();
    ASSERT_FALSE(body->bytes());  // spooled
    const std::string rival = *WalFrame::encode({WalRecord::owned(999, std::string(6 << 20, 'r'))});
    ASSERT_TRUE(ns.store->put(ns.paths.wal_segment_path(seq), rival, PutMode::create()).ok());

    auto committed = s.commit_batch();
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    ASSERT_TRUE(committed->has_value());
    EXPECT_EQ((*committed)->seq, seq + 1);
    auto rival_now = ns.store->get(ns.paths.wal_segment_path(seq));
    ASSERT_TRUE(rival_now.ok());
    EXPECT_TRUE(rival_now->bytes == rival);
    auto stored = ns.store->get(ns.paths.wal_segment_path(seq + 1));
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_TRUE(stored->bytes == body->read(0, UINT64_MAX).value());

    auto second = WriterSession::open(open(uri));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(contents(*memtable_of(**second)), contents(*memtable_of(s)));
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudNamespace,
                         ::testing::Values(s3_backend(), gcs_backend(), azure_backend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
