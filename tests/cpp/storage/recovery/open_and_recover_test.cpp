#include "storage/recovery/open_and_recover.h"

#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/memtable/wal_entry.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/protocol/manifest_load.h"
#include "storage/wal/wal_segment.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::contents;
using testing::node_n;
using testing::SessionTest;
using testing::StoreOp;

class RecoveryTest : public SessionTest {
protected:
    // A session that writes a snapshot every `every` commits (0 = never).
    std::unique_ptr<WriterSession> session_with_snapshots(uint64_t every) {
        auto s = open_session();
        RecoveredState st{ns, s->manifest_state(), s->identity(), {}, 0, 0, false,
                          s->versions().next_lsn(), s->committer().next_wal_seq(), every};
        st.memtable = *memtable_of(*s);
        return std::make_unique<WriterSession>(std::move(st));
    }
    // Commits batches mixing node and edge upserts, tombstones and rewrites of one key.
    void write_batches(WriterSession& s, int batches) {
        for (int b = 0; b < batches; ++b) {
            put(s, static_cast<uint64_t>(b));
            put(s, 1000);  // the same key in every batch: the last write wins
            ASSERT_TRUE(s.upsert_edge("E", node_n(b), node_n(b + 1), {}).ok());
            if (b % 3 == 2) {
                ASSERT_TRUE(s.tombstone_node(node_n(b - 1)).ok());
            }
            commit(s);
        }
    }
};

// Reopening restores the memtable, the next LSN and the next WAL sequence exactly: without
// snapshots (in one read window of segments and in several), with a snapshot at the last commit, and with a snapshot an older commit wrote (it
// covers a prefix of the WAL list; the segments after it are replayed on top).
TEST_P(RecoveryTest, ReopenRestoresMemtableAndCounters) {
    struct Case {
        const char* name;
        uint64_t every;
        int batches;
        bool snapshot_used;
    };
    const Case cases[] = {
        {"no snapshot", 0, 5, false},
        // Read and collected in several windows: one key is rewritten in each of them.
        {"no snapshot, segments over several read windows", 0, 150, false},
        {"snapshot at the last commit", 5, 5, true},
        {"snapshot at an earlier commit", 3, 5, true},
    };
    for (const auto& c : cases) {
        SetUp();
        auto s = session_with_snapshots(c.every);
        write_batches(*s, c.batches);
        auto want = contents(*memtable_of(*s));
        uint64_t next_lsn = s->versions().next_lsn();
        uint64_t next_seq = s->committer().next_wal_seq();
        s.reset();
        auto again = open_session();
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(contents(*memtable_of(*again)), want) << c.name;
        EXPECT_EQ(again->versions().next_lsn(), next_lsn) << c.name;
        EXPECT_EQ(again->committer().next_wal_seq(), next_seq) << c.name;
        EXPECT_EQ(again->versions().snapshot_applied(), c.snapshot_used) << c.name;
        EXPECT_EQ(again->versions().replayed_count() == 0, c.every == 5) << c.name;
        EXPECT_EQ(contents(*again->snapshot().memtable()), want) << c.name;
        TearDown();
    }
}

// The open rebuilds the memtable from the manifest it loaded while it claims the writer epoch.
// When a rival commit lands between the load and the claim, the claim builds on the newer
// manifest and the open must hold the rival's segment too, with or without a snapshot.
TEST_P(RecoveryTest, RivalCommitBeforeTheClaimIsReplayed) {
    for (uint64_t every : {uint64_t{0}, uint64_t{1}}) {
        SetUp();
        auto s = session_with_snapshots(every);
        write_batches(*s, 2);
        const uint64_t lsn = s->versions().next_lsn();
        const uint64_t seq = s->committer().next_wal_seq();
        s.reset();
        auto rival = WalEntry{MemKey::node(node_n(77)), std::make_shared<const std::string>("{}"), lsn}
                         .encode();
        ASSERT_TRUE(rival.ok());
        bool published = false;
        faulty->before = [&](StoreOp op, const std::string& key) {
            if (published || op != StoreOp::Put || key.find("/manifest/v") == std::string::npos) {
                return;
            }
            published = true;
            publish_segment({WalRecord::owned(lsn, *rival)}, seq, lsn);
        };
        auto again = open_session();
        ASSERT_TRUE(again) << every;
        EXPECT_TRUE(published) << every;
        const MemEntry* got = memtable_of(*again)->get(MemKey::node(node_n(77)));
        ASSERT_NE(got, nullptr) << every;
        EXPECT_EQ(got->lsn, lsn) << every;
        EXPECT_EQ(again->versions().next_lsn(), lsn + 1) << every;
        EXPECT_EQ(again->committer().next_wal_seq(), seq + 1) << every;
        faulty->before = nullptr;
        TearDown();
    }
}

// A snapshot covering everything lets the open read no segment at all.
TEST_P(RecoveryTest, MatchingSnapshotSkipsEverySegment) {
    auto s = session_with_snapshots(2);
    write_batches(*s, 2);
    auto want = contents(*memtable_of(*s));
    s.reset();
    faulty->fail(StoreOp::Get, ".wal");
    auto again = open_session();
    ASSERT_TRUE(again);
    EXPECT_EQ(contents(*memtable_of(*again)), want);
}

// A damaged snapshot is never decoded into the memtable: the open replays the WAL.
TEST_P(RecoveryTest, DamagedSnapshotFallsBackToReplay) {
    auto s = session_with_snapshots(1);
    write_batches(*s, 3);
    auto want = contents(*memtable_of(*s));
    s.reset();
    const std::string key = ns.paths.join({"memtable_snapshot.bin"});
    for (size_t pos : {size_t{5}, size_t{30}, size_t{70}}) {
        std::string body = read(key);
        ASSERT_LT(pos, body.size());
        body[pos] ^= 0x40;
        write(key, body);
        auto again = open_session();
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->versions().snapshot_applied());
        EXPECT_EQ(contents(*memtable_of(*again)), want);
        body[pos] ^= 0x40;
        write(key, body);
    }
}

// A snapshot of several runs of entries (decoded while its check still walks the body) gives
// the memtable its writer had; damage in a later run or in the checksum makes the open replay.
TEST_P(RecoveryTest, SnapshotOfSeveralRunsIsUsedWholeOrNotAtAll) {
    auto s = session_with_snapshots(1);
    for (uint64_t n = 0; n < 2600; ++n) put(*s, n);
    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), {}).ok());
    ASSERT_TRUE(s->tombstone_node(node_n(7)).ok());
    commit(*s);
    auto want = contents(*memtable_of(*s));
    ASSERT_EQ(want.size(), 2601u);
    s.reset();
    {
        faulty->fail(StoreOp::Get, ".wal");
        auto again = open_session();
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->versions().snapshot_applied());
        EXPECT_EQ(contents(*memtable_of(*again)), want);
        faulty->rule = nullptr;
    }
    const std::string key = ns.paths.join({"memtable_snapshot.bin"});
    const std::string body = read(key);
    for (size_t pos : {body.size() * 3 / 4, body.size() - 3}) {
        SCOPED_TRACE("byte " + std::to_string(pos));
        std::string damaged = body;
        damaged[pos] ^= 0x40;
        write(key, damaged);
        auto again = open_session();
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->versions().snapshot_applied());
        EXPECT_EQ(contents(*memtable_of(*again)), want);
    }
}

// Orphan segments are not replayed but move the next sequence past them.
TEST_P(RecoveryTest, OrphanSegmentIsSkippedButCounted) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    s.reset();
    ASSERT_TRUE(wal::write_segment(plain, WalSegment{9, {WalRecord::owned(50, "junk")}}).ok());
    auto again = open_session();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->committer().next_wal_seq(), 10u);
    EXPECT_EQ(again->versions().next_lsn(), 2u);
    EXPECT_EQ(memtable_of(*again)->size(), 1u);
}

// A listed segment whose body ends at another LSN than declared fails the open.
TEST_P(RecoveryTest, DeclaredLastLsnMustMatchTheBody) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    put(*s, 2);
    commit(*s);
    auto loaded = manifest::load_current(plain);
    ASSERT_TRUE(loaded.ok());
    s.reset();
    // Republish the manifest with segment 2 declared at last_lsn 1.
    Manifest next = loaded->manifest;
    next.version += 1;
    next.wal_segments.mutable_at(1).last_lsn = 1;
    ASSERT_TRUE(
        manifest::commit(plain, WriterIdentity{uuid::new_v7(), next.epoch}, *loaded, next).ok());
    auto again = WriterSession::open(ns);
    ASSERT_FALSE(again.ok());
    const auto* c = again.error().get_if<storage_error::Corrupted>();
    ASSERT_NE(c, nullptr) << again.error().message();
    EXPECT_EQ(c->path, next.wal_segments[1].path);
    EXPECT_EQ(c->detail, "wal segment 2 declared last_lsn=1 in manifest but body carries last_lsn=2");
}

// A listed segment holding a record that is not a WalEntry fails the open.
TEST_P(RecoveryTest, UndecodableEntryFailsTheOpen) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    s.reset();
    publish_segment({WalRecord::owned(7, std::string("\x05\0\0\0", 4))}, 2, 7);
    auto again = WriterSession::open(ns);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "invariant violation: decoding the WalEntry failed: invalid value: integer `5`, "
              "expected variant index 0 <= i < 2");
}

// A snapshot taken after any number of the commits, reopened under every later WAL list, gives
// the memtable, the next LSN and the next sequence of a full replay, and replays only the
// segments after it.
TEST_P(RecoveryTest, SnapshotAtEveryPositionEqualsFullReplay) {
    constexpr int kBatches = 7;
    auto s = open_session();
    std::vector<std::string> snapshots;  // after 0, 1, ... kBatches commits
    std::vector<uint64_t> records_after;  // records committed after each position
    uint64_t total = 0;
    auto take = [&] {
        const auto& m = s->manifest_state().manifest;
        uint64_t covered = 0;
        for (const auto& d : m.wal_segments) covered = std::max(covered, d.last_lsn);
        auto body = MemtableSnapshot::encode(*memtable_of(*s), covered, m.wal_segments.to_vector());
        ASSERT_TRUE(body.ok());
        snapshots.push_back(*body);
        records_after.push_back(total);
    };
    take();
    for (int b = 0; b < kBatches; ++b) {
        const uint64_t before = s->versions().next_lsn();
        put(*s, static_cast<uint64_t>(b));
        put(*s, 1000);  // the same key in every batch: the last write wins
        ASSERT_TRUE(s->upsert_edge("E", node_n(b), node_n(b + 1), {}).ok());
        if (b % 3 == 2) {
            ASSERT_TRUE(s->tombstone_node(node_n(b - 1)).ok());
        }
        commit(*s);
        total += s->versions().next_lsn() - before;
        take();
    }
    auto want = contents(*memtable_of(*s));
    const uint64_t next_lsn = s->versions().next_lsn();
    const uint64_t next_seq = s->committer().next_wal_seq();
    s.reset();
    const std::string key = ns.paths.join({"memtable_snapshot.bin"});
    for (size_t p = 0; p < snapshots.size(); ++p) {
        write(key, snapshots[p]);
        auto again = open_session();
        ASSERT_TRUE(again) << "position " << p;
        EXPECT_EQ(contents(*memtable_of(*again)), want) << "position " << p;
        EXPECT_EQ(again->versions().next_lsn(), next_lsn) << "position " << p;
        EXPECT_EQ(again->committer().next_wal_seq(), next_seq) << "position " << p;
        EXPECT_EQ(again->versions().snapshot_applied(), p > 0) << "position " << p;
        EXPECT_EQ(again->versions().replayed_count(), total - records_after[p]) << "position " << p;
    }
}

TEST(SnapshotMatchTest, AcceptanceRules) {
    auto seg = [](uint64_t seq, uint64_t last) {
        return WalSegmentDescriptor{seq, "wal/" + std::to_string(seq), last, seq * 7};
    };
    std::vector<WalSegmentDescriptor> listed{seg(1, 10), seg(2, 20)};
    auto snap = [&](std::optional<std::vector<WalSegmentDescriptor>> binding, uint64_t covered,
                    std::vector<uint64_t> lsns) {
        MemtableSnapshot s;
        s.payload_version = 2;
        s.covered_lsn = covered;
        s.binding = std::move(binding);
        for (uint64_t l : lsns) s.entries.push_back(SnapshotEntry{MemKey::node(node_n(l)), l, nullptr});
        return s;
    };
    auto other_xxh3 = listed;
    other_xxh3[1].xxh3.reset();
    struct Case {
        const char* name;
        MemtableSnapshot s;
        std::vector<WalSegmentDescriptor> wal;
        bool ok;
    };
    const Case cases[] = {
        {"matching", snap(listed, 20, {3, 20}), listed, true},
        {"prefix: segment 1", snap(std::vector{seg(1, 10)}, 10, {3, 10}), listed, true},
        {"prefix: nothing yet", snap(std::vector<WalSegmentDescriptor>{}, 0, {}), listed, true},
        {"prefix covering past its segments", snap(std::vector{seg(1, 10)}, 20, {}), listed, false},
        {"prefix entry above covered", snap(std::vector{seg(1, 10)}, 10, {11}), listed, false},
        {"not a prefix: segment 2 alone", snap(std::vector{seg(2, 20)}, 20, {}), listed, false},
        {"longer than the list", snap(std::vector{seg(1, 10), seg(2, 20), seg(3, 30)}, 30, {}),
         listed, false},
        {"empty binding with entries", snap(std::vector<WalSegmentDescriptor>{}, 0, {0}), listed,
         false},
        {"covered 19", snap(listed, 19, {}), listed, false},
        {"entry above covered", snap(listed, 20, {21}), listed, false},
        {"no binding", snap(std::nullopt, 20, {}), listed, false},
        {"xxh3 absent on one side", snap(other_xxh3, 20, {}), listed, false},
        {"entry without segments", snap(std::vector<WalSegmentDescriptor>{}, 0, {0}), {}, false},
        {"empty and empty", snap(std::vector<WalSegmentDescriptor>{}, 0, {}), {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recovery::snapshot_matches(c.s, c.wal), c.ok) << c.name;
    }
}

// One damaged byte anywhere in the current manifest body: the open either recovers every
// committed batch (the byte did not matter) or fails naming the body; it never loses a batch.
TEST_P(RecoveryTest, EveryDamagedManifestByteRecoversAllOrNamesTheBody) {
    if (GetParam().name != "memory") GTEST_SKIP() << "one open per byte: memory store only";
    {
        auto s = open_session();
        write_batches(*s, 4);
    }
    auto loaded = manifest::load_current(plain);
    ASSERT_TRUE(loaded.ok());
    const std::string body_key = loaded->pointer.manifest_path;
    ASSERT_TRUE(loaded->pointer.body_blake3.has_value());
    // Everything as it stands, to put back after each attempt (an open commits a claim).
    std::map<std::string, std::string> saved;
    auto listed = plain.store->list("");
    ASSERT_TRUE(listed.ok());
    for (const auto& meta : *listed) {
        auto got = plain.store->get(meta.location);
        ASSERT_TRUE(got.ok());
        saved[meta.location] = got->bytes;
    }
    std::map<std::string, std::pair<uint64_t, std::string>> want;
    {
        auto s = open_session();
        ASSERT_TRUE(s);
        want = contents(*memtable_of(*s));
    }
    const std::string body = saved.at(body_key);
    int refused = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        auto now = plain.store->list("");
        ASSERT_TRUE(now.ok());
        for (const auto& meta : *now) {
            if (!saved.count(meta.location)) {
                ASSERT_TRUE(plain.store->remove(meta.location).ok());
            }
        }
        for (const auto& [key, bytes] : saved) {
            ASSERT_TRUE(plain.store->put(key, bytes, PutMode::overwrite()).ok());
        }
        std::string damaged = body;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
        ASSERT_TRUE(plain.store->put(body_key, damaged, PutMode::overwrite()).ok());
        auto s = WriterSession::open(plain);
        if (s.ok()) {
            EXPECT_EQ(contents(*memtable_of(**s)), want) << "byte " << i;
        } else {
            ++refused;
            EXPECT_NE(s.error().message().find(body_key), std::string::npos)
                << "byte " << i << ": " << s.error().message();
        }
    }
    EXPECT_EQ(refused, static_cast<int>(body.size()));  // the digest covers every byte
}

INSTANTIATE_TEST_SUITE_P(Stores, RecoveryTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
