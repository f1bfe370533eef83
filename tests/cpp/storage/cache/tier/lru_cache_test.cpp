#include "storage/cache/tier/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvel::tier {
namespace {

using Cache = LruCache<std::string, std::string>;

Cache::Settings settings(uint64_t capacity, size_t shards) {
    Cache::Settings s;
    s.capacity = capacity;
    s.shards = shards;
    s.weigher = [](const std::string& k, const std::string& v) { return k.size() + v.size(); };
    return s;
}

std::string value_of(const std::string& key, int round) { return key + "=" + std::to_string(round); }

// Readers and writers on shared shards while inserts evict: a hit always carries a value
// written for its key, nothing is lost from under a reader, and the weight held stays within
// the capacity.
TEST(LruCacheTest, ConcurrentHitsAndEvictingInsertsStayConsistent) {
    for (size_t shards : {size_t{1}, size_t{4}}) {
        Cache cache(settings(4000, shards));
        std::atomic<bool> bad{false};
        std::atomic<uint64_t> hits{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20000; ++i) {
                    // Each key is written, then read back, while other threads write and read theirs.
                    const std::string key = "k" + std::to_string(((i / 2) * 7 + t * 13) % 300);
                    if (i % 2 == 0) {
                        cache.insert(key, value_of(key, i));
                    } else if (auto got = cache.get(key)) {
                        hits.fetch_add(1);
                        if (got->rfind(key + "=", 0) != 0) bad = true;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_FALSE(bad.load()) << shards;
        EXPECT_GT(hits.load(), 0u) << shards;
        EXPECT_LE(cache.usage(), 4000u) << shards;
        // Still usable alone afterwards: an insert lands and is found.
        ASSERT_TRUE(cache.insert("last", "v")) << shards;
        EXPECT_EQ(cache.get("last"), std::optional<std::string>("v")) << shards;
    }
}

}  // namespace
}  // namespace korvel::tier
