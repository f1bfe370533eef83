// The partner shapes joins read (cursor, batch lists), the relationship types of a snapshot, and
// a read cancelled from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

#include "storage/cache/cache_env.h"
#include "core/runtime/runtime.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"
#include "storage/read/partner_cursor.h"

namespace korvel {
namespace {

using testing::node_n;

std::vector<NodeId> walk(PartnerCursor c) {
    std::vector<NodeId> out;
    for (; !c.at_end(); c.next()) out.push_back(c.key());
    return out;
}

// Seeks to ascending random targets (with repeats) and checks each stop against lower_bound
// over the live list; `next` is mixed in, as a leapfrog join does.
void check_seeks(PartnerCursor c, const std::vector<NodeId>& live, std::mt19937_64& rng, uint64_t span) {
    std::vector<uint64_t> targets;
    for (int i = 0; i < 40; ++i) targets.push_back(rng() % (span + 2));
    std::sort(targets.begin(), targets.end());
    auto expected = live.begin();
    for (uint64_t t : targets) {
        c.seek(node_n(t));
        expected = std::max(expected, std::lower_bound(live.begin(), live.end(), node_n(t)));
        if (expected == live.end()) {
            ASSERT_TRUE(c.at_end()) << "seek " << t;
            return;
        }
        ASSERT_FALSE(c.at_end()) << "seek " << t;
        ASSERT_EQ(c.key(), *expected) << "seek " << t;
        if (rng() % 3 == 0) {
            c.next();
            ++expected;
            if (expected == live.end()) {
                ASSERT_TRUE(c.at_end());
                return;
            }
            ASSERT_EQ(c.key(), *expected);
        }
    }
}

TEST(PartnerCursor, SeeksAgreeWithLowerBoundOverListsAndAdjacencyRunsWithTombstones) {
    std::mt19937_64 rng(40);
    for (int round = 0; round < 200; ++round) {
        const uint64_t span = 1 + rng() % 300;
        // One adjacency of two keys; the second key's run is the one under test, so the run
        // starts past position 0 of the partner array.
        Adjacency adj;
        adj.keys = {node_n(1), node_n(2)};
        for (uint64_t p = 0; p <= span; ++p) adj.ids.push_back(node_n(p));
        adj.partners.push_back(0);
        std::vector<NodeId> live;
        for (uint32_t p = 0; p <= span; ++p) {
            if (rng() % 3 == 0) continue;
            const bool dead = rng() % 4 == 0;
            adj.partners.push_back(p | (dead ? Adjacency::kTombstoneBit : 0));
            if (!dead) live.push_back(node_n(p));
        }
        adj.offsets = {0, 1, static_cast<uint32_t>(adj.partners.size())};
        adj.wide_lsns.assign(adj.partners.size(), 1);
        AdjacencyPartners run{&adj, 1, static_cast<uint32_t>(adj.partners.size())};

        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(walk(PartnerCursor::over_run(run)), live);
        EXPECT_EQ(walk(PartnerCursor::over(live)), live);
        check_seeks(PartnerCursor::over_run(run), live, rng, span);
        check_seeks(PartnerCursor::over(live), live, rng, span);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(PartnerCursor().at_end());
    EXPECT_TRUE(PartnerCursor::over({}).at_end());
}

class PartnerReadsTest : public testing::EdgeSessionTest {
protected:
    void TearDown() override { unsetenv("KORVEL_ADJACENCY"); }
};

TEST_F(PartnerReadsTest, RelationshipTypesComeFromMemtableOverlayAndTables) {
    auto types = [](const Snapshot& s) { return s.relationship_types(); };
    using Names = std::vector<std::string>;
    EXPECT_EQ(types(session->snapshot()), Names{});
    // Tables only: a forward and an inverse table per type.
    ASSERT_TRUE(session->upsert_edge("KNOWS", node_n(1), node_n(2), {}).ok());
    ASSERT_TRUE(session->upsert_edge("A", node_n(1), node_n(3), {}).ok());
    flush();
    EXPECT_EQ(types(session->snapshot()), (Names{"A", "KNOWS"}));
    // Memtable: a new type, one already in a table, and a deleted edge of a third.
    ASSERT_TRUE(session->upsert_edge("Z", node_n(4), node_n(5), {}).ok());
    ASSERT_TRUE(session->upsert_edge("KNOWS", node_n(2), node_n(1), {}).ok());
    ASSERT_TRUE(session->tombstone_edge("M", node_n(4), node_n(5)).ok());
    commit();
    EXPECT_EQ(types(session->snapshot()), (Names{"A", "KNOWS", "M", "Z"}));
    // Overlay: staged writes show only in the snapshot that carries them.
    ASSERT_TRUE(session->upsert_edge("B", node_n(6), node_n(7), {}).ok());
    ASSERT_TRUE(session->upsert_edge("ZZ", node_n(6), node_n(7), {}).ok());
    EXPECT_EQ(types(session->snapshot_with_pending()), (Names{"A", "B", "KNOWS", "M", "Z", "ZZ"}));
    EXPECT_EQ(types(session->snapshot()), (Names{"A", "KNOWS", "M", "Z"}));
}

// Several tables per type, read through the tables: one node's partners span all of them.
TEST_F(PartnerReadsTest, BatchListsEqualOneAtATimeOnEveryPath) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 30; ++i) {
            const NodeId a = node_n(rng() % 12), b = node_n(rng() % 12);
            if (rng() % 4 == 0) {
                ASSERT_TRUE(session->tombstone_edge("R", a, b).ok());
            } else {
                ASSERT_TRUE(session->upsert_edge("R", a, b, {}).ok());
            }
        }
        if (round % 2 == 0) flush();
        else commit();
    }
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(session->upsert_edge("R", node_n(rng() % 12), node_n(rng() % 12), {}).ok());
    std::vector<NodeId> nodes;
    for (uint64_t n = 0; n < 14; ++n) nodes.push_back(node_n(13 - n));  // unsorted, two unknown
    nodes.push_back(node_n(3));                                         // and a repeat
    auto adjacency = std::make_shared<AdjacencyCache>(1ull << 30);
    for (bool pending : {false, true}) {
        for (bool on : {false, true}) {
            if (on) setenv("KORVEL_ADJACENCY", "1", 1);
            else unsetenv("KORVEL_ADJACENCY");
            Snapshot snap = pending ? session->snapshot_with_pending() : session->snapshot();
            snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
            for (bool incoming : {false, true}) {
                for (bool skip : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "pending " << pending << " adjacency " << on
                                                      << " incoming " << incoming << " skip " << skip);
                    auto lists = snap.batch_sorted_partners("R", nodes, incoming, skip);
                    ASSERT_TRUE(lists.ok()) << lists.error().message();
                    ASSERT_EQ(lists->size(), nodes.size());
                    for (size_t i = 0; i < nodes.size(); ++i) {
                        auto one = snap.sorted_partners("R", nodes[i], incoming, skip);
                        ASSERT_TRUE(one.ok());
                        const auto got = lists->of(i);
                        EXPECT_EQ(std::vector<NodeId>(got.begin(), got.end()), *one) << i;
                        auto cursor = snap.partner_cursor("R", nodes[i], incoming, skip);
                        ASSERT_TRUE(cursor.ok());
                        EXPECT_EQ(walk(*cursor), *one) << i;
                        check_seeks(*cursor, *one, rng, 13);
                    }
                }
            }
        }
    }
}

// A store that runs a hook before every read, and remembers which objects were read.
class HookStore : public testing::TallyStore {
public:
    std::function<void(const std::string&)> on_read;
    std::set<std::string> touched() const {
        std::lock_guard l(mu_);
        return touched_;
    }
    void forget() {
        std::lock_guard l(mu_);
        touched_.clear();
    }

    StoreResult<GetResult> get(const std::string& p) override {
        seen(p);
        return TallyStore::get(p);
    }
    StoreResult<std::string> get_range(const std::string& p, ByteRange r) override {
        seen(p);
        return TallyStore::get_range(p, r);
    }
    StoreResult<RangedGet> get_opts(const std::string& p, const GetOptions& o) override {
        seen(p);
        return TallyStore::get_opts(p, o);
    }

private:
    void seen(const std::string& p) {
        if (p.find("/sst/") == std::string::npos) return;
        {
            std::lock_guard l(mu_);
            touched_.insert(p);
        }
        if (on_read) on_read(p);
    }
    mutable std::mutex mu_;
    std::set<std::string> touched_;
};

TEST(ReadCancellation, ACancelledReadStopsWithinOneTableAndTheSnapshotStaysUsable) {
    auto store = std::make_shared<HookStore>();
    NamespaceStore ns{store, NamespacePaths("", "acme")};
    auto opened = WriterSession::open(ns);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& session = *opened;
    // Four tables, each holding some of node 1's partners.
    constexpr int kTables = 4;
    std::vector<NodeId> partners;
    for (int t = 0; t < kTables; ++t) {
        for (int k = 0; k < 3; ++k) {
            partners.push_back(node_n(100 + 10 * t + k));
            ASSERT_TRUE(session->upsert_edge("R", node_n(1), partners.back(), {}).ok());
        }
        ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    }
    std::sort(partners.begin(), partners.end());

    Snapshot snap = session->snapshot();
    ReadContext ctx;
    Runtime runtime(2);
    ctx.runtime = &runtime;
    snap.set_read_context(ctx);
    // The first object read parks the reading worker until the test thread has cancelled.
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false, cancelled = false;
    store->forget();
    store->on_read = [&](const std::string&) {
        std::unique_lock l(mu);
        if (reading) return;
        reading = true;
        cv.notify_all();
        cv.wait(l, [&] { return cancelled; });
    };
    std::optional<StorageResult<std::vector<NodeId>>> answer;
    TaskHandle task = runtime.spawn([&](const CancelToken&) { answer = snap.sorted_partners("R", node_n(1), false, true); });
    {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return reading; });
        ctx.cancel.cancel();  // the snapshot's copy of the context shares the flag
        cancelled = true;
        cv.notify_all();
    }
    ASSERT_EQ(task.wait(), TaskOutcome::Finished);
    store->on_read = nullptr;
    ASSERT_TRUE(answer && !answer->ok());
    EXPECT_TRUE(answer->error().is<storage_error::Cancelled>()) << answer->error().message();
    // It stopped before the second table: every object it read belongs to one table (a
    // table's objects share its UUID, the first 36 characters of their names).
    std::set<std::string> tables;
    for (const std::string& path : store->touched()) tables.insert(path.substr(path.rfind('/') + 1, 36));
    EXPECT_EQ(tables.size(), 1u);

    // The same snapshot answers in full under a fresh context.
    snap.set_read_context(ReadContext{});
    auto again = snap.sorted_partners("R", node_n(1), false, true);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, partners);
    auto lists = snap.batch_sorted_partners("R", std::vector<NodeId>{node_n(1)}, false, true);
    ASSERT_TRUE(lists.ok());
    EXPECT_EQ(lists->partners, partners);
}

}  // namespace
}  // namespace korvel
