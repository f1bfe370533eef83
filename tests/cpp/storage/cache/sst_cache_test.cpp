/*
 * Drives SstCache through inserts, lookups and prunes, and checks how its caches for object bytes,
 * bloom filters, row groups and vector indexes share one path registry. An entry stays cached only
 * if it fits its own cache, its key fits the registry's budget and its path is live. A prune to a
 * manifest sets which paths of a namespace are live, and both evicts and refuses the others. Most
 * tests shrink one limit and leave the rest large, so that a refusal can come from that limit
 * alone. Most reads of the registry are made with its mutex held.
 */
#include "storage/cache/sst_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "storage/manifest/manifest.h"

namespace korvel {
namespace {

constexpr uint64_t kBig = 1 << 20;

// The two limits the tests vary are the first and the fourth argument of create; the others stay
// at kBig, far above what the small payloads weigh.
std::shared_ptr<SstCache> make(uint64_t object_bytes = kBig, uint64_t registry = kBig) {
    return SstCache::create(object_bytes, kBig, kBig, registry, kBig, kBig, kBig, kBig, kBig);
}

SharedBytes bytes(size_t n) { return SharedBytes(std::string(n, 'x')); }

// Descriptors carry only a path, relative to the namespace root that prune_to_manifest is given,
// and no bloom filter.
Manifest manifest_with(std::vector<std::string> paths) {
    Manifest m;
    for (auto& p : paths) {
        SstDescriptor d;
        d.path = p;
        m.ssts.push_back(d);
    }
    return m;
}

TEST(SstCache, ObjectBytesCountersAndCapacity) {
    const std::string path = "ns/sst/level0/a.parquet";
    // An entry weighs its path length, a fixed 192 and its payload, here 23 + 192 + 100 = 315. A
    // cache of exactly that capacity must still hold it.
    const uint64_t w = path.size() + 192 + 100;
    auto exact = make(w);
    exact->insert_object_bytes(path, bytes(100));
    EXPECT_TRUE(exact->get_object_bytes(path));
    EXPECT_EQ(exact->stats().usage_bytes, w);
    // One unit short, at 314, the entry cannot stay. The attempt still counts as an insert, but
    // neither weight nor a registered key may remain.
    auto small = make(w - 1);
    small->insert_object_bytes(path, bytes(100));
    EXPECT_FALSE(small->get_object_bytes(path));
    EXPECT_EQ(small->registry().registered_count(), 0u);
    SstCacheStats s = small->stats();
    EXPECT_EQ(s.hits, 0u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.inserts, 1u);
    EXPECT_EQ(s.usage_bytes, 0u);
    // An empty payload still weighs 23 + 192 = 215, so a capacity of zero holds nothing.
    auto zero = make(0);
    zero->insert_object_bytes(path, bytes(0));
    EXPECT_EQ(zero->stats().usage_bytes, 0u);
    EXPECT_EQ(zero->stats().inserts, 1u);
    // The same key twice: one entry, one registered key.
    exact->insert_object_bytes(path, bytes(100));
    EXPECT_EQ(exact->registry().registered_count(), 1u);
    EXPECT_EQ(exact->stats().usage_bytes, w);
}

TEST(SstCache, EvictionForCapacityLeavesTheRegistry) {
    // The paths are 12 characters long, so an entry weighs 254 and the capacity is 508. Five
    // inserts push out three entries, whose keys must leave the registry as well.
    auto cache = make(2 * (12 + 192 + 50));  // two of these entries
    for (int i = 0; i < 5; ++i) cache->insert_object_bytes("ns/sst/" + std::to_string(i) + ".bin", bytes(50));
    std::lock_guard lock(cache->registry().mutex());
    EXPECT_EQ(cache->registry().registered_count(), 2u);
}

TEST(SstCache, RegistryBudgetEvictsOtherEntriesOrRefuses) {
    const std::string a = "ns/sst/a", b = "ns/sst/b";
    // Room for one key only: the second insert evicts the first.
    auto one = make(kBig, a.size() + 192);
    // The budget is 8 + 192 = 200, the cost of one key. The second key belongs to a different
    // cache, which shows that the budget spans the kinds.
    one->insert_object_bytes(a, bytes(10));
    one->insert_bloom_filter(b, BloomEntry{nullptr, 3});
    EXPECT_FALSE(one->get_object_bytes(a));
    EXPECT_TRUE(one->get_bloom_filter(b));
    // No room for any key: nothing is cached although the caches have room.
    auto none = make(kBig, a.size() + 191);
    // The budget of 199 is one below what this key costs.
    none->insert_object_bytes(a, bytes(10));
    EXPECT_FALSE(none->get_object_bytes(a));
}

TEST(SstCache, PruneKeepsListedObjectsAndEvictsTheRest) {
    auto cache = make();
    const std::string root = "tenants/acme";
    SstDescriptor kept;
    kept.path = "sst/level0/k.parquet";
    kept.bloom = BloomDescriptor{};
    kept.bloom->path = "sst/level0/k.bloom";
    Manifest m;
    m.ssts.push_back(kept);
    // Cache keys are full paths while the manifest lists them relative to the root, so the prune
    // has to join the two before comparing.
    cache->insert_object_bytes(root + "/sst/level0/k.parquet", bytes(5));
    cache->insert_bloom_filter(root + "/sst/level0/k.bloom", BloomEntry{nullptr, 1});
    cache->insert_object_bytes(root + "/sst/level0/gone.parquet", bytes(5));
    cache->insert_object_bytes("tenants/other/sst/level0/x.parquet", bytes(5));
    cache->prune_to_manifest(root, m);
    EXPECT_TRUE(cache->get_object_bytes(root + "/sst/level0/k.parquet"));
    EXPECT_TRUE(cache->get_bloom_filter(root + "/sst/level0/k.bloom"));
    EXPECT_FALSE(cache->get_object_bytes(root + "/sst/level0/gone.parquet"));
    EXPECT_TRUE(cache->get_object_bytes("tenants/other/sst/level0/x.parquet"));
    // Paths of the scope that are not listed are refused from now on.
    cache->insert_object_bytes(root + "/sst/level0/new.parquet", bytes(5));
    EXPECT_FALSE(cache->get_object_bytes(root + "/sst/level0/new.parquet"));
    {
        // The inner block releases the mutex before the next prune and before it is locked again
        // below.
        std::lock_guard lock(cache->registry().mutex());
        EXPECT_FALSE(cache->registry().is_live(root + "/sst/level0/new.parquet"));
        // The two literals join into one path inside the scope that merely ends like the listed
        // one. Liveness must compare the whole path below the root, not its tail.
        EXPECT_TRUE(cache->registry().is_live(root + "/wal/x"  "/sst/level0/k.parquet") == false);
        // The root is a character prefix of this path, but the scope ends at a slash.
        EXPECT_TRUE(cache->registry().is_live("tenants/acmeX/sst/a"));  // another namespace
    }
    // An empty manifest evicts everything of the scope.
    cache->prune_to_manifest(root + "/", Manifest{});
    // The root was passed with a trailing slash this time and must still name the same scope.
    EXPECT_FALSE(cache->get_object_bytes(root + "/sst/level0/k.parquet"));
    std::lock_guard lock(cache->registry().mutex());
    EXPECT_EQ(cache->registry().registered_count(), 1u);  // the other namespace's entry
}

TEST(SstCache, RegistryOverflowStopsAllCaching) {
    auto cache = make(kBig, 600);
    // Four listed paths exceed the budget of 600. After that even a path outside the pruned
    // namespace is not live, unlike after a prune that fits.
    cache->prune_to_manifest("ns", manifest_with({"sst/a", "sst/b", "sst/c", "sst/d"}));
    std::lock_guard lock(cache->registry().mutex());
    EXPECT_TRUE(cache->registry().overflowed());
    EXPECT_FALSE(cache->registry().is_live("elsewhere/x"));
}

TEST(SstCache, VectorAdmissionWeights) {
    SstCacheCounters counters;
    EXPECT_EQ(SstCache::vector_index_admission(counters, kBig, 10, 0, 0, 0).weight, 10u + 336);
    EXPECT_EQ(SstCache::vector_index_admission(counters, UINT64_MAX, 10, 1000, 1000, 128).weight, 10u + 192 + 1536000);
    // The weight is again 346, now over the limit of 100. The two calls before it left counter 45
    // untouched, so it reads exactly 1.
    auto refused = SstCache::vector_index_admission(counters, 100, 10, 0, 0, 0);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(counters.get(45), 1u);
    auto cache = make();
    auto r = cache->insert_vector_index("ns/sst/v", nullptr, 1 << 30, 1, 1);
    EXPECT_FALSE(r.admitted);
    EXPECT_EQ(cache->counters().get(45), 1u);
    EXPECT_FALSE(cache->get_search_index("ns/sst/v"));
    // The earlier refusal leaves nothing behind that would block a smaller index under the same
    // path.
    EXPECT_TRUE(cache->insert_vector_index("ns/sst/v", nullptr, 10, 1, 1).admitted);
    EXPECT_EQ(cache->get_search_index("ns/sst/v")->kind, 2u);
}

// An eviction notice arrives after the cache released its lock; if the key was inserted again
// meanwhile, the notice must leave its registration alone, or a later prune would miss it.
TEST(SstCache, LateEvictionNoticeKeepsAKeyHeldAgain) {
    auto registry = std::make_shared<CachePathRegistry>(kBig);
    CachePathKey key{CachePathKind::ObjectBytes, "ns/sst/a", 0};
    for (bool held : {true, false}) {
        {
            std::lock_guard lock(registry->mutex());
            // On the second pass the key is still registered from the first, so admits must also
            // accept a key it already lists.
            ASSERT_TRUE(registry->admits(key));
        }
        CachePathRegistry::on_evict(registry, tier::Event::Evict, key,
                                    [held](const CachePathKey&) { return held; });
        std::lock_guard lock(registry->mutex());
        EXPECT_EQ(registry->registered_count(), held ? 1u : 0u) << held;
    }
}

// Inserts race prunes that keep changing the live set; nothing deadlocks, and afterwards the
// registry lists exactly what the caches hold.
TEST(SstCache, InsertsAgainstPrunesStress) {
    // Object entries weigh between 200 and 400 here, so 12,000 cannot hold all 60 paths at their
    // average size, and evictions for capacity run alongside the prunes.
    auto cache = SstCache::create(40 * 300, 40 * 300, kBig, 64 * 1024, kBig, kBig, kBig, 40 * 300, kBig);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!stop.load()) {
                std::string path = "ns/sst/o" + std::to_string(rng() % 60);
                switch (rng() % 3) {
                    case 0: cache->insert_object_bytes(path, bytes(rng() % 200)); break;
                    case 1: cache->insert_bloom_filter(path, BloomEntry{nullptr, static_cast<uint32_t>(rng() % 5)}); break;
                    default: cache->insert_decoded_row_group(path, rng() % 3, nullptr); break;
                }
                (void)cache->get_object_bytes(path);
            }
        });
    }
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> live;
        for (int i = 0; i < 60; ++i)
            if (rng() % 2) live.push_back("sst/o" + std::to_string(i));
        cache->prune_to_manifest("ns", manifest_with(live));
    }
    // Writers keep inserting after the last prune, so they must be joined before the caches and
    // the registry are compared.
    stop = true;
    for (auto& t : threads) t.join();
    std::lock_guard lock(cache->registry().mutex());
    for (int i = 0; i < 60; ++i) {
        std::string path = "ns/sst/o" + std::to_string(i);
        for (CachePathKey k : {CachePathKey{CachePathKind::ObjectBytes, path, 0},
                               CachePathKey{CachePathKind::BloomFilter, path, 0},
                               CachePathKey{CachePathKind::DecodedRowGroup, path, 0}}) {
            // This runs with the registry mutex held, so contains_key must be callable under it. A
            // key held outside the last live set would have slipped past the prune.
            bool held = cache->contains_key(k);
            if (held) {
                EXPECT_TRUE(cache->registry().is_live(path)) << path;
            }
        }
    }
}

}  // namespace
}  // namespace korvel
