#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/protocol/manifest_load.h"
#include "storage/spool/scoped_env.h"
#include "storage/wal/wal_segment.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;
using testing::SessionTest;
using testing::state_of;
using testing::StoreOp;

class BatchCommitTest : public SessionTest {
protected:
    // Bytes of filler each staged write of busy_session() carries: with kSpooledPad its two
    // staged writes make a segment body that is spooled, yet small enough for a single put.
    static constexpr size_t kSpooledPad = 2'300'000;
    size_t pad = 0;

    uint64_t stage(WriterSession& s, uint64_t n) {
        if (pad == 0) return put(s, n);
        auto lsn = s.upsert_node(node_n(n), {"L"},
                                 PropertyMap{{"n", Value::i64(static_cast<int64_t>(n))},
                                             {"pad", Value::str(std::string(pad, 'p'))}});
        EXPECT_TRUE(lsn.ok()) << (lsn.ok() ? "" : lsn.error().message());
        return lsn.ok() ? *lsn : 0;
    }
    // A session with one committed batch and two staged writes.
    std::unique_ptr<WriterSession> busy_session() {
        auto s = open_session();
        stage(*s, 1);
        commit(*s);
        stage(*s, 2);
        stage(*s, 3);
        // The staged body is held as the commit will hold it.
        auto body = s->staged().encode_segment(2);
        EXPECT_TRUE(body.ok());
        EXPECT_EQ(body.ok() && !body->bytes(), pad != 0);
        return s;
    }
    std::vector<uint64_t> listed_seqs() {
        std::vector<uint64_t> out;
        auto cur = manifest::load_current(plain);
        EXPECT_TRUE(cur.ok());
        if (cur.ok()) {
            for (const auto& d : cur->manifest.wal_segments) out.push_back(d.seq);
        }
        return out;
    }
    // A segment object written by someone else (an orphan no manifest lists).
    void orphan_segment(uint64_t seq) {
        auto w = wal::write_segment(plain, WalSegment{seq, {WalRecord::owned(999, "x")}});
        ASSERT_TRUE(w.ok());
    }
};

// Every failure before the pointer moves leaves the session exactly as it was, and the same
// batch then commits once, at the segment it first took, once the store recovers. A failure
// once the body may exist says the outcome is unknown.
TEST_P(BatchCommitTest, FailureBeforeThePointerLeavesTheSessionUnchanged) {
    struct Case {
        const char* name;
        std::string failing_key_suffix;
        bool outcome_unknown;
    };
    const Case cases[] = {
        {"segment write", "0000000000000002.wal", false},
        {"body write", "v0000000000000002.json", true},
        {"pointer write", "p0000000000000002.json", true},
    };
    for (const auto& c : cases) for (size_t padding : {size_t{0}, kSpooledPad}) {
        SetUp();
        pad = padding;
        auto s = busy_session();
        auto before = state_of(*s);
        faulty->fail(StoreOp::Put, c.failing_key_suffix);
        auto r = s->commit_batch();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().is<storage_error::CommitOutcomeUnknown>(), c.outcome_unknown) << c.name;
        EXPECT_EQ(r.error().message().starts_with("commit outcome unknown: object store error: "),
                  c.outcome_unknown)
            << c.name << ": " << r.error().message();
        EXPECT_EQ(state_of(*s), before) << c.name;
        EXPECT_EQ(s->staged().overlay()->size(), 2u) << c.name;
        EXPECT_EQ(listed_seqs(), std::vector<uint64_t>{1}) << c.name;
        faulty->rule = nullptr;
        auto again = s->commit_batch();
        ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().message();
        EXPECT_EQ((*again)->seq, 2u) << c.name;
        EXPECT_EQ(memtable_of(*s)->size(), 3u) << c.name;
        EXPECT_EQ(listed_seqs(), (std::vector<uint64_t>{1, 2})) << c.name;
        EXPECT_FALSE(s->committer().has_unfinished()) << c.name;
        TearDown();
    }
}

// A segment too large to hold in memory needs the spool directory: when it cannot be used the
// commit fails before anything is written, names the directory, and succeeds once it can.
TEST_P(BatchCommitTest, AnUnusableSpoolDirectoryFailsALargeCommitBeforeAnyWrite) {
    pad = kSpooledPad;
    auto s = busy_session();
    auto before = state_of(*s);
    const std::string missing = testing::fresh_dir() + "/missing";
    {
        testing::ScopedEnv env({{"KORVEL_SPOOL_DIR", missing}});
        auto r = s->commit_batch();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<storage_error::Io>()) << r.error().message();
        EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(state_of(*s), before);
    EXPECT_FALSE(exists("acme/wal/0000000000000002.wal"));
    EXPECT_EQ(commit(*s).seq, 2u);
}

// The pointer of an attempt may exist although the caller saw the commit fail: its answer was
// lost, or the next writer's claim adopted the body. Committing the same batch again finds that
// pointer and reports the batch committed; it is committed once, and a reopen sees it once.
TEST_P(BatchCommitTest, RetriedCommitFindsItsOwnPublishedAttempt) {
    for (bool adopted_by_claim : {false, true}) for (size_t padding : {size_t{0}, kSpooledPad}) {
        SetUp();
        pad = padding;
        auto s = busy_session();
        if (adopted_by_claim) {
            faulty->fail(StoreOp::Put, "p0000000000000002.json");
        } else {
            faulty->after_put = [](StoreOp, const std::string& key) -> std::optional<ObjectStoreError> {
                if (!key.ends_with("p0000000000000002.json")) return std::nullopt;
                return ObjectStoreError::generic("connection reset after the request was sent");
            };
        }
        auto r = s->commit_batch();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<storage_error::CommitOutcomeUnknown>()) << r.error().message();
        faulty->rule = nullptr;
        faulty->after_put = nullptr;
        std::unique_ptr<WriterSession> rival;
        if (adopted_by_claim) {
            rival = open_session(plain);
            ASSERT_TRUE(rival);
            EXPECT_EQ(memtable_of(*rival)->size(), 3u);
        }
        auto again = s->commit_batch();
        ASSERT_TRUE(again.ok()) << again.error().message();
        ASSERT_TRUE(again->has_value());
        EXPECT_EQ((*again)->seq, 2u);
        EXPECT_EQ((*again)->manifest_version, 2u);
        EXPECT_EQ(memtable_of(*s)->size(), 3u);
        EXPECT_EQ(s->staged().size(), 0u);
        if (adopted_by_claim) {
            // The claim moved the epoch on: this writer is fenced from here.
            put(*s, 4);
            auto fenced = s->commit_batch();
            ASSERT_FALSE(fenced.ok());
            EXPECT_TRUE(fenced.error().is<storage_error::Fenced>()) << fenced.error().message();
            rival.reset();
        }
        s.reset();
        EXPECT_EQ(listed_seqs(), (std::vector<uint64_t>{1, 2}));
        auto reopened = open_session();
        ASSERT_TRUE(reopened);
        EXPECT_EQ(memtable_of(*reopened)->size(), 3u);
        TearDown();
    }
}

// After an unknown outcome the session cannot tell its committed state once the batch is
// dropped or changed: it is poisoned, and a reopen settles the question (here the body was
// complete, so the claim adopts it).
TEST_P(BatchCommitTest, ChangingTheBatchAfterAnUnknownOutcomePoisons) {
    for (bool discard : {true, false}) {
        SetUp();
        auto s = busy_session();
        faulty->fail(StoreOp::Put, "p0000000000000002.json");
        ASSERT_FALSE(s->commit_batch().ok());
        faulty->rule = nullptr;
        if (discard) {
            ASSERT_TRUE(s->discard_pending().ok());
            EXPECT_TRUE(s->committer().poisoned());
        } else {
            put(*s, 9);
            auto r = s->commit_batch();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(),
                      std::string("precondition failed: ") + kPoisonedMessage);
        }
        EXPECT_FALSE(s->commit_batch().ok());
        s.reset();
        auto reopened = open_session();
        ASSERT_TRUE(reopened);
        EXPECT_EQ(memtable_of(*reopened)->size(), 3u);
        TearDown();
    }
}

// Once the pointer object exists the commit is durable: a failing hint write still applies
// the batch and reports it committed.
TEST_P(BatchCommitTest, HintFailureAfterThePointerStillCommits) {
    auto s = busy_session();
    faulty->fail(StoreOp::Put, "current.json");
    auto r = s->commit_batch();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->seq, 2u);
    EXPECT_EQ(s->staged().size(), 0u);
    EXPECT_EQ(memtable_of(*s)->size(), 3u);
    EXPECT_EQ(s->committer().next_wal_seq(), 3u);
    EXPECT_EQ(listed_seqs(), (std::vector<uint64_t>{1, 2}));
}

// Every commit overwrites the hint with its own pointer as soon as the pointer exists, so the
// hint names the newest version whatever publishes it (a commit, a flush, another writer's
// claim), and a session's end writes nothing that could move it back.
TEST_P(BatchCommitTest, HintIsWrittenAtEveryCommitAndNeverMovesBack) {
    const std::string hint_key = ns.paths.current_pointer_path();
    auto pointer = [&](uint64_t v) { return read(ns.paths.manifest_pointer_path(v)); };
    auto s = open_session();
    EXPECT_EQ(read(hint_key), pointer(s->manifest_state().pointer.version));
    for (int i = 1; i <= 2; ++i) {
        put(*s, i);
        const uint64_t committed = commit(*s).manifest_version;
        EXPECT_EQ(read(hint_key), pointer(committed));
    }
    auto flushed = testing::flush_session(*s, ns);
    ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    EXPECT_EQ(read(hint_key), pointer(flushed->pointer.version));
    put(*s, 3);
    const uint64_t committed = commit(*s).manifest_version;
    EXPECT_EQ(read(hint_key), pointer(committed));

    // A fenced session that ends leaves the hint to the writer that claimed after it.
    auto rival = open_session();
    const uint64_t rival_claim = rival->manifest_state().pointer.version;
    EXPECT_EQ(read(hint_key), pointer(rival_claim));
    s.reset();
    EXPECT_EQ(read(hint_key), pointer(rival_claim));
    rival.reset();
    EXPECT_EQ(read(hint_key), pointer(rival_claim));

    // A failing hint write fails nothing: the commit still lands, the hint stays one behind.
    s = open_session();
    put(*s, 5);
    const uint64_t before = commit(*s).manifest_version;
    faulty->fail(StoreOp::Put, "current.json");
    put(*s, 6);
    auto r = s->commit_batch();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(s->manifest_state().pointer.version, (*r)->manifest_version);
    EXPECT_EQ(read(hint_key), pointer(before));
}

// Another writer's orphan segment 1: the commit lists the WAL and lands as segment 2, and the
// manifest lists only segment 2.
TEST_P(BatchCommitTest, CollisionRetryTakesTheNextFreeSegment) {
    for (size_t padding : {size_t{0}, kSpooledPad}) {
        SetUp();
        pad = padding;
        auto s = open_session();
        orphan_segment(1);
        stage(*s, 1);
        stage(*s, 11);
        const std::string body = *WalFrame::encode(s->staged().encode_records());
        auto out = commit(*s);
        EXPECT_EQ(out.seq, 2u);
        EXPECT_EQ(listed_seqs(), std::vector<uint64_t>{2});
        EXPECT_EQ(read("acme/wal/0000000000000002.wal"), body);
        EXPECT_EQ(s->committer().next_wal_seq(), 3u);
        EXPECT_FALSE(s->committer().poisoned());
        stage(*s, 2);
        EXPECT_EQ(commit(*s).seq, 3u);
        TearDown();
    }
}

// A failing retry poisons the session: the next sequence is restored, every later commit
// (even an empty one) is refused, staging still works.
TEST_P(BatchCommitTest, FailedRetryPoisonsTheSession) {
    auto s = open_session();
    orphan_segment(1);
    put(*s, 1);
    faulty->fail(StoreOp::Put, "0000000000000002.wal");
    auto r = s->commit_batch();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(s->committer().poisoned());
    EXPECT_EQ(s->committer().next_wal_seq(), 1u);
    faulty->rule = nullptr;
    ASSERT_TRUE(s->discard_pending().ok());
    auto empty = s->commit_batch();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(),
              "precondition failed: writer session poisoned by a prior terminal commit failure; "
              "drop and reopen");
    put(*s, 2);
    EXPECT_FALSE(s->commit_batch().ok());
    // A new session recovers: the claim clears the way.
    s.reset();
    auto reopened = open_session();
    ASSERT_TRUE(reopened);
    put(*reopened, 3);
    commit(*reopened);
}

// A listing failure in the retry returns the error and leaves the session usable.
TEST_P(BatchCommitTest, RetryListingFailureDoesNotPoison) {
    auto s = open_session();
    orphan_segment(1);
    put(*s, 1);
    auto before = state_of(*s);
    faulty->fail(StoreOp::List, "wal");
    auto r = s->commit_batch();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(state_of(*s), before);
    faulty->rule = nullptr;
    EXPECT_EQ(commit(*s).seq, 2u);
}

// A second writer claims the namespace: the first is fenced and keeps its batch.
TEST_P(BatchCommitTest, FencedWriterKeepsItsBatch) {
    auto first = busy_session();
    auto before = state_of(*first);
    auto second = open_session(plain);
    ASSERT_TRUE(second);
    auto r = first->commit_batch();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<storage_error::Fenced>()) << r.error().message();
    EXPECT_EQ(state_of(*first), before);
}

TEST_P(BatchCommitTest, SnapshotEveryNthCommitAndRetryAfterFailedUpload) {
    auto s = open_session();
    RecoveredState st{ns, s->manifest_state(), s->identity(), {}, 0, 0, false, s->versions().next_lsn(),
                      s->committer().next_wal_seq(), 2};
    s.reset();
    WriterSession w(std::move(st));
    const std::string key = ns.paths.join({"memtable_snapshot.bin"});
    put(w, 1);
    commit(w);
    EXPECT_FALSE(exists(key));
    faulty->fail(StoreOp::Put, "memtable_snapshot.bin");
    put(w, 2);
    commit(w);  // the snapshot upload fails; the commit does not
    EXPECT_FALSE(exists(key));
    EXPECT_EQ(w.committer().commits_since_snapshot(), 2u);
    faulty->rule = nullptr;
    put(w, 3);
    commit(w);
    ASSERT_TRUE(exists(key));
    EXPECT_EQ(w.committer().commits_since_snapshot(), 0u);
    auto snap = MemtableSnapshot::decode(read(key));
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_EQ(snap->covered_lsn, 3u);
    EXPECT_EQ(snap->entries.size(), 3u);
    EXPECT_EQ(snap->binding, SnapshotBinding(w.manifest_state().manifest.wal_segments.to_vector()));
}

INSTANTIATE_TEST_SUITE_P(Stores, BatchCommitTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
