#include "storage/cache/tier/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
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

// Random inserts (many replacing a held key), removals and reads against a model kept from the
// listener's events: the cache returns exactly the last value inserted for every key it holds,
// nothing for the others, each departing value is the one the model held, and the weight it
// reports is the model's.
TEST(LruCacheTest, RandomOperationsMatchAModelOfDepartures) {
    for (size_t shards : {size_t{1}, size_t{3}}) {
        std::map<std::string, std::string> held;
        std::optional<std::string> replaced;  // what an insert's key held before it
        bool departed_wrong = false;
        Cache::Settings s = settings(600, shards);
        s.listener = [&](Event event, const std::string& k, const std::string& v) {
            if (event == Event::Replace) {
                if (replaced != v) departed_wrong = true;
                return;
            }
            // An insert's own entry may leave at once, when the rest of the shard is in use.
            auto it = held.find(k);
            if (it == held.end() || it->second != v) departed_wrong = true;
            else held.erase(it);
        };
        Cache cache(s);
        std::mt19937 rng(7 + static_cast<unsigned>(shards));
        for (int i = 0; i < 20000; ++i) {
            const std::string key = "k" + std::to_string(rng() % 40);
            switch (rng() % 4) {
                case 0:
                case 1: {
                    std::string value = value_of(key, i) + std::string(rng() % 30, 'x');
                    auto it = held.find(key);
                    replaced = it == held.end() ? std::nullopt : std::optional<std::string>(it->second);
                    held[key] = value;
                    if (!cache.insert(key, value)) {
                        if (replaced) held[key] = *replaced;
                        else held.erase(key);
                    }
                    break;
                }
                case 2: cache.remove(key); break;
                default: {
                    auto got = cache.get(key);
                    auto it = held.find(key);
                    ASSERT_EQ(got.has_value(), it != held.end()) << key << " at " << i;
                    if (got) {
                        ASSERT_EQ(*got, it->second) << key << " at " << i;
                    }
                }
            }
            ASSERT_FALSE(departed_wrong) << "at " << i;
            uint64_t weight = 0;
            for (const auto& [k, v] : held) weight += k.size() + v.size();
            ASSERT_EQ(cache.usage(), weight) << "at " << i;
            ASSERT_LE(cache.usage(), 600u);
        }
        for (const auto& [k, v] : held) EXPECT_TRUE(cache.contains(k)) << k;
    }
}

}  // namespace
}  // namespace korvel::tier
