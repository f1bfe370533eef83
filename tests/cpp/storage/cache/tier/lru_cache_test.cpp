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

// A hash with few values: keys pile up in runs of the index that wrap around its end, so that
// removals from the middle of a run must keep the rest of it reachable.
struct FewValuesHash {
    size_t operator()(const std::string& k) const { return std::hash<std::string>{}(k) % 5 * 0x9E3779B97F4A7C15ull; }
};

struct ModelCase {
    const char* name;
    size_t shards;
    int keys;
    uint64_t capacity;
    int ops;
};

// Random inserts (many replacing a held key), removals and reads against a model kept from the
// listener's events: the cache returns exactly the last value inserted for every key it holds,
// nothing for the others, each departing value is the one the model held, and the weight it
// reports is the model's.
template <class Hash>
void run_against_model(const ModelCase& c) {
    using C = LruCache<std::string, std::string, Hash>;
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> held;
    std::optional<std::string> replaced;  // what an insert's key held before it
    bool departed_wrong = false;
    typename C::Settings s;
    s.capacity = c.capacity;
    s.shards = c.shards;
    s.weigher = [](const std::string& k, const std::string& v) { return k.size() + v.size(); };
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
    C cache(s);
    std::mt19937 rng(7 + static_cast<unsigned>(c.shards) + static_cast<unsigned>(c.keys));
    uint64_t weight = 0;
    auto weigh = [&] {
        weight = 0;
        for (const auto& [k, v] : held) weight += k.size() + v.size();
    };
    for (int i = 0; i < c.ops; ++i) {
        const std::string key = "k" + std::to_string(rng() % static_cast<unsigned>(c.keys));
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
        if (i % 97 == 0 || c.keys < 100) {
            weigh();
            ASSERT_EQ(cache.usage(), weight) << "at " << i;
        }
        ASSERT_LE(cache.usage(), c.capacity);
    }
    weigh();
    EXPECT_EQ(cache.usage(), weight);
    for (const auto& [k, v] : held) {
        EXPECT_TRUE(cache.contains(k)) << k;
        EXPECT_EQ(cache.get(k), std::optional<std::string>(v)) << k;
    }
    // Everything the model does not hold is gone from the cache too.
    for (int k = 0; k < c.keys; ++k) {
        const std::string key = "k" + std::to_string(k);
        if (!held.count(key)) {
            EXPECT_FALSE(cache.contains(key)) << key;
        }
    }
}

TEST(LruCacheTest, RandomOperationsMatchAModelOfDepartures) {
    // Few keys in a small cache (evictions all the time), and thousands of keys in a large one
    // (the index grows, and removals punch holes in long runs).
    const ModelCase cases[] = {
        {"few keys, one shard", 1, 40, 600, 20000},
        {"few keys, three shards", 3, 40, 600, 20000},
        {"many keys, one shard", 1, 3000, 1u << 20, 60000},
        {"many keys, three shards", 3, 3000, 200000, 60000},
    };
    for (const auto& c : cases) run_against_model<std::hash<std::string>>(c);
    for (const auto& c : cases) run_against_model<FewValuesHash>(c);
}

}  // namespace
}  // namespace korvel::tier
