// Whole-object reads, bloom tests and candidate tables of a snapshot.
#include <gtest/gtest.h>

#include <chrono>

#include "core/query_deadline.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"
#include "storage/sst/bloom/bloom_filter.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::snapshot_over;
using testing::TallyStore;

constexpr uint64_t kBig = 1ull << 30;

std::shared_ptr<SstCache> cache_set() {
    return SstCache::create(kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig);
}

SstDescriptor table(std::string name, uint64_t lo, uint64_t hi, uint32_t level = 0,
                    SstKind kind = SstKind::EdgesFwd, std::string scope = "KNOWS") {
    SstDescriptor d;
    d.kind = kind;
    d.scope = std::move(scope);
    d.level = level;
    d.path = "sst/level" + std::to_string(level) + "/" + name;
    d.min_key = node_n(lo);
    d.max_key = node_n(hi);
    return d;
}

void put(const StoreHandle& store, const std::string& key, std::string bytes) {
    ASSERT_TRUE(store->put(key, bytes, PutMode{}).ok());
}

TEST(SnapshotObjects, WholeReadsGoThroughTheCacheAndStopAtTheDeadline) {
    auto store = std::make_shared<TallyStore>();
    put(store, "root/acme/sst/level0/a", "payload");
    auto snap = snapshot_over(store, {table("a", 1, 2), table("gone", 1, 2)});
    EXPECT_EQ(snap.location_of("sst/level0/a"), "root/acme/sst/level0/a");

    // Without a cache set every read goes to the store.
    for (int i = 0; i < 2; ++i) {
        auto bytes = snap.read_object(snap.manifest().ssts[0]);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        EXPECT_EQ(bytes->view(), "payload");
    }
    EXPECT_EQ(store->gets("root/acme/sst/level0/a"), 2);

    auto cache = cache_set();
    snap.set_sst_cache(cache);
    ASSERT_TRUE(snap.read_object(snap.manifest().ssts[0]).ok());
    ASSERT_TRUE(snap.get_object_bytes("root/acme/sst/level0/a").ok());
    EXPECT_EQ(store->gets("root/acme/sst/level0/a"), 3);

    // A missing object is a store error and leaves nothing in the cache.
    for (int i = 0; i < 2; ++i) {
        auto missing = snap.read_object(snap.manifest().ssts[1]);
        ASSERT_FALSE(missing.ok());
        EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound)) << missing.error().message();
    }
    EXPECT_EQ(store->gets("root/acme/sst/level0/gone"), 2);

    // A deadline at or before now stops the read before the cache or the store; whole-bytes
    // reads by location do not look at it.
    using Clock = query_deadline::Clock;
    for (auto deadline : {Clock::now(), Clock::now() - std::chrono::seconds(1)}) {
        query_deadline::Scope scope(deadline);
        auto late = snap.read_object(snap.manifest().ssts[0]);
        ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error().message(), "read query exceeded its deadline");
        EXPECT_TRUE(snap.get_object_bytes("root/acme/sst/level0/a").ok());
    }
    {
        query_deadline::Scope scope(Clock::now() + std::chrono::hours(1));
        EXPECT_TRUE(snap.read_object(snap.manifest().ssts[0]).ok());
    }
    EXPECT_EQ(store->gets("root/acme/sst/level0/a"), 3);
}

TEST(SnapshotObjects, BloomTestsRuleKeysOutAndFailOnABadSideCar) {
    auto store = std::make_shared<TallyStore>();
    BloomFilter filter = BloomFilter::with_capacity(100, 10);
    for (uint64_t k = 0; k < 100; k += 2) filter.insert(node_n(k).as_bytes());
    put(store, "root/acme/sst/level0/a.bloom", filter.encode());
    std::string damaged = filter.encode();
    damaged[40] ^= 1;
    put(store, "root/acme/sst/level0/bad.bloom", damaged);

    auto with_bloom = [](SstDescriptor d, std::string path) {
        d.bloom = BloomDescriptor{};
        d.bloom->path = std::move(path);
        return d;
    };
    auto snap = snapshot_over(store, {with_bloom(table("a", 0, 99), "sst/level0/a.bloom"),
                                      table("plain", 0, 99),
                                      with_bloom(table("b", 0, 99), "sst/level0/missing.bloom"),
                                      with_bloom(table("c", 0, 99), "sst/level0/bad.bloom")});
    auto cache = cache_set();
    snap.set_sst_cache(cache);
    const auto& ssts = snap.manifest().ssts;

    int admitted = 0;
    for (uint64_t k = 0; k < 100; ++k) {
        auto hit = snap.load_bloom(ssts[0], node_n(k));
        ASSERT_TRUE(hit.ok()) << hit.error().message();
        if (k % 2 == 0) {
            EXPECT_TRUE(*hit) << k;  // never a false negative
        }
        admitted += *hit ? 1 : 0;
    }
    EXPECT_LT(admitted, 60);  // the odd keys are mostly ruled out
    // The filter was read and decoded once; the later tests ran on the cached filter.
    EXPECT_EQ(store->gets("root/acme/sst/level0/a.bloom"), 1);

    // No side-car: every key may be there, and nothing is read.
    const int before = store->total_gets();
    auto plain = snap.load_bloom(ssts[1], node_n(1));
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(*plain);
    EXPECT_EQ(store->total_gets(), before);

    // A missing side-car is a store error, not a possible hit.
    auto missing = snap.load_bloom(ssts[2], node_n(1));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound));

    // A damaged side-car is a corruption naming its key, and its filter is not kept.
    for (int i = 0; i < 2; ++i) {
        auto bad = snap.load_bloom(ssts[3], node_n(1));
        ASSERT_FALSE(bad.ok());
        ASSERT_TRUE(bad.error().is<storage_error::Corrupted>()) << bad.error().message();
        EXPECT_EQ(bad.error().get_if<storage_error::Corrupted>()->path, "root/acme/sst/level0/bad.bloom");
    }
    EXPECT_FALSE(cache->get_bloom_filter("root/acme/sst/level0/bad.bloom"));
}

TEST(SnapshotObjects, CandidateTablesHoldTheKeyLevelZeroFirst) {
    // Level 0 overlaps; level 1 is a sorted run with a gap between 30 and 40; level 2 overlaps.
    auto snap = snapshot_over(make_memory_store(),
                              {table("l0a", 10, 50), table("l0b", 0, 20),
                               table("l1a", 0, 30, 1), table("l1b", 40, 60, 1),
                               table("l2a", 5, 45, 2), table("l2b", 25, 70, 2),
                               table("inv", 0, 100, 0, SstKind::EdgesInv),
                               table("other", 0, 100, 0, SstKind::EdgesFwd, "KNOWS_WELL")});
    struct Case {
        uint64_t key;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {0, {"l0b", "l1a"}},
        {20, {"l0a", "l0b", "l1a", "l2a"}},  // a key equal to both ends is inside
        {30, {"l0a", "l1a", "l2a", "l2b"}},
        {31, {"l0a", "l2a", "l2b"}},  // between two ranges of a sorted run
        {40, {"l0a", "l1b", "l2a", "l2b"}},
        {61, {"l2b"}},
        {71, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (size_t p : snap.candidate_ssts(SstKind::EdgesFwd, "KNOWS", node_n(c.key))) {
            const auto& path = snap.manifest().ssts[p].path;
            got.push_back(path.substr(path.rfind('/') + 1));
        }
        // Within a level the order follows key ranges, so compare levels as sets.
        auto level = [&](const std::string& n) { return n.substr(0, 2); };
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(level(got[i - 1]), level(got[i]));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.paths) << c.key;
    }
    EXPECT_TRUE(snap.candidate_ssts(SstKind::EdgesFwd, "NOBODY", node_n(1)).empty());
    EXPECT_TRUE(snap.candidate_ssts(SstKind::Nodes, "KNOWS", node_n(1)).empty());
    EXPECT_TRUE(snap.candidate_ssts(SstKind::EdgesFwd, "KNOW", node_n(1)).empty());
}

}  // namespace
}  // namespace korvel
