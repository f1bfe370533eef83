#include "storage/cache/node_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace korvel {
namespace {

NodeId id(uint8_t b) {
    NodeId n;
    n.bytes[15] = b;
    return n;
}

NodeCacheKey key(uint64_t generation, uint8_t node, std::string label = "Person",
                 std::shared_ptr<const std::string> ns = std::make_shared<const std::string>("acme")) {
    return NodeCacheKey{std::move(ns), generation, std::move(label), id(node)};
}

CachedNode node(uint8_t n, std::string name) {
    CachedNode c;
    c.id = id(n);
    c.lsn = 7;
    c.labels = {"Person"};
    c.properties["name"] = Value::str(std::move(name));
    return c;
}

TEST(NodeCache, HitsAbsenceAndMisses) {
    NodeCache cache(1 << 20);
    cache.insert(key(1, 1), node(1, "ann"));
    cache.insert(key(1, 2), std::nullopt);
    EXPECT_EQ(cache.get(key(1, 1)).kind, NodeCacheLookup::Kind::Cached);
    EXPECT_EQ(*cache.get(key(1, 1)).node, node(1, "ann"));
    EXPECT_EQ(cache.get(key(1, 2)).kind, NodeCacheLookup::Kind::CachedAbsent);
    // Another generation, label or namespace text is another entry.
    EXPECT_EQ(cache.get(key(2, 1)).kind, NodeCacheLookup::Kind::Miss);
    EXPECT_EQ(cache.get(key(1, 1, "Robot")).kind, NodeCacheLookup::Kind::Miss);
    EXPECT_EQ(cache.get(key(1, 1, "Person", std::make_shared<const std::string>("other"))).kind,
              NodeCacheLookup::Kind::Miss);
    // Equal namespace text in another allocation is the same key.
    EXPECT_EQ(cache.get(key(1, 1, "Person", std::make_shared<const std::string>("acme"))).kind,
              NodeCacheLookup::Kind::Cached);
    const std::vector<NodeCacheKey> keys{key(1, 1), key(9, 9), key(1, 2)};
    std::vector<NodeCacheLookup> many(keys.size());
    cache.get_many(keys, many);
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[0].kind, NodeCacheLookup::Kind::Cached);
    EXPECT_EQ(many[1].kind, NodeCacheLookup::Kind::Miss);
    EXPECT_EQ(many[2].kind, NodeCacheLookup::Kind::CachedAbsent);
    EXPECT_EQ(cache.stats().hits.load(), 6u);
    EXPECT_EQ(cache.stats().misses.load(), 4u);
    EXPECT_EQ(cache.stats().inserts.load(), 2u);

    cache.clear();
    EXPECT_EQ(cache.len(), 0u);
    EXPECT_EQ(cache.used_bytes(), 0u);
    EXPECT_EQ(cache.get(key(1, 1)).kind, NodeCacheLookup::Kind::Miss);
    cache.insert(key(1, 1), node(1, "bo"));
    EXPECT_EQ(*cache.get(key(1, 1)).node, node(1, "bo"));
    EXPECT_EQ(cache.used_bytes(), NodeCache::entry_weight(key(1, 1), node(1, "bo")));
}

TEST(NodeCache, WeightsAndZeroCapacity) {
    // An absent node weighs 416 + 2 x label bytes + namespace bytes.
    EXPECT_EQ(NodeCache::entry_weight(key(1, 1, "Person"), std::nullopt), 416u + 12 + 4);
    CachedNode n;
    n.labels = {"ab"};
    n.properties["k"] = Value::list({Value::i64(1), Value::str("xyz")});
    // key 384 + 2*6 + 4; node 208; label 2 + 96; property 1 + list (32 + 2*32 + 32 + (32 + 3)) + 96
    EXPECT_EQ(NodeCache::entry_weight(key(1, 1, "Person"), n), 384u + 12 + 4 + 208 + 98 + 1 + 163 + 96);
    NodeCache none(0);
    none.insert(key(1, 1), std::nullopt);
    EXPECT_EQ(none.get(key(1, 1)).kind, NodeCacheLookup::Kind::Miss);
    EXPECT_EQ(none.stats().inserts.load(), 1u);
    EXPECT_EQ(none.len(), 0u);
}

TEST(NodeCache, OldestGenerationLeavesFirstAndReadsDoNotProtect) {
    const uint64_t w = NodeCache::entry_weight(key(1, 1), std::nullopt);
    NodeCache cache(3 * w);
    cache.insert(key(2, 1), std::nullopt);
    cache.insert(key(1, 1), std::nullopt);
    cache.insert(key(1, 2), std::nullopt);
    EXPECT_EQ(cache.get(key(1, 1)).kind, NodeCacheLookup::Kind::CachedAbsent);  // a read does not help
    cache.insert(key(3, 1), std::nullopt);
    EXPECT_EQ(cache.get(key(1, 1)).kind, NodeCacheLookup::Kind::Miss);
    EXPECT_EQ(cache.get(key(1, 2)).kind, NodeCacheLookup::Kind::CachedAbsent);
    EXPECT_EQ(cache.get(key(2, 1)).kind, NodeCacheLookup::Kind::CachedAbsent);
    // Inserting an existing key again moves it behind the others of its generation.
    cache.insert(key(1, 2), std::nullopt);
    EXPECT_EQ(cache.used_bytes(), 3 * w);
    cache.insert(key(4, 1), std::nullopt);
    EXPECT_EQ(cache.get(key(1, 2)).kind, NodeCacheLookup::Kind::Miss);
    EXPECT_EQ(cache.stats().evictions.load(), 2u);
    // Replacing a node changes the usage by the difference of the weights.
    NodeCache big(1 << 20);
    big.insert(key(1, 1), std::nullopt);
    big.insert(key(1, 1), node(1, "ann"));
    EXPECT_EQ(big.used_bytes(), NodeCache::entry_weight(key(1, 1), node(1, "ann")));
    EXPECT_EQ(big.len(), 1u);
    // A replacement whose insert also shrinks the emptied table keeps the one entry, new value.
    NodeCache shrinking(200 * w);
    for (int i = 0; i < 200; ++i) shrinking.insert(key(1, static_cast<uint8_t>(i)), std::nullopt);
    const uint64_t big_node = NodeCache::entry_weight(key(2, 7), node(7, std::string(190 * w, 'x')));
    ASSERT_LT(big_node, 200 * w);
    shrinking.insert(key(2, 7), std::nullopt);
    shrinking.insert(key(2, 7), node(7, std::string(190 * w, 'x')));
    EXPECT_EQ(shrinking.get(key(2, 7)).kind, NodeCacheLookup::Kind::Cached);
    EXPECT_EQ(shrinking.used_bytes(), big_node + (shrinking.len() - 1) * w);
    EXPECT_LT(shrinking.len(), 25u);
}

TEST(NodeCache, AnEvictedEntryHoldsNothing) {
    // An evicted entry waits to be reused: it must not keep its node or namespace text alive.
    NodeCache cache(NodeCache::entry_weight(key(1, 1), node(1, "ann")));  // one entry at a time
    auto ns = std::make_shared<const std::string>("gone");
    auto n = std::make_shared<const CachedNode>(node(1, "ann"));
    const std::weak_ptr<const std::string> held_ns = ns;
    const std::weak_ptr<const CachedNode> held = n;
    cache.insert(key(1, 1, "Person", std::move(ns)), std::move(n));
    ASSERT_FALSE(held.expired());
    cache.insert(key(2, 2), node(2, "bob"));
    EXPECT_EQ(cache.stats().evictions.load(), 1u);
    EXPECT_TRUE(held.expired());
    EXPECT_TRUE(held_ns.expired());
    EXPECT_EQ(cache.get(key(2, 2)).kind, NodeCacheLookup::Kind::Cached);
}

// Random inserts and reads against a plain model of the rules: a key's entry is replaced in
// place and moves behind its generation; the oldest (generation, insert order) leave first
// until the new entry fits; an entry heavier than the whole budget is refused.
TEST(NodeCache, RandomOperationsMatchAModel) {
    std::mt19937_64 rng(7);
    const auto acme = std::make_shared<const std::string>("acme");
    const auto other = std::make_shared<const std::string>("other");
    const std::vector<std::shared_ptr<const CachedNode>> nodes = {
        nullptr, std::make_shared<const CachedNode>(node(1, "ann")),
        std::make_shared<const CachedNode>(node(2, std::string(300, 'b'))),
        std::make_shared<const CachedNode>(node(3, std::string(3000, 'c')))};
    // Few keys in small budgets; many keys in larger ones, where the table grows, and a rare
    // node of nine tenths of the budget empties it enough to shrink it.
    struct Case {
        uint64_t capacity;
        unsigned ids;
    };
    for (const auto& [capacity, ids] : {Case{2000, 6}, Case{6000, 6}, Case{uint64_t{1} << 20, 6},
                                        Case{200000, 250}, Case{uint64_t{1} << 20, 250}}) {
        NodeCache cache(capacity);
        const auto heavy = std::make_shared<const CachedNode>(node(4, std::string(capacity / 10 * 9, 'd')));
        struct Held {
            std::shared_ptr<const CachedNode> node;
            uint64_t tick;
            uint64_t weight;
        };
        // (namespace text, generation, label, node byte) -> entry
        std::map<std::tuple<std::string, uint64_t, std::string, uint8_t>, Held> model;
        uint64_t tick = 0;
        auto key_of = [&](const auto& k) {
            // Equal namespace texts come from different allocations half of the time.
            auto ns = std::get<0>(k) == "acme" ? (rng() % 2 ? acme : std::make_shared<const std::string>("acme")) : other;
            return key(std::get<1>(k), std::get<3>(k), std::get<2>(k), ns);
        };
        for (int step = 0; step < 3000; ++step) {
            const auto k = std::make_tuple(std::string(rng() % 4 ? "acme" : "other"), 1 + rng() % 4,
                                           std::string(rng() % 3 ? "Person" : "Robot"), static_cast<uint8_t>(rng() % ids));
            const std::string where = "capacity " + std::to_string(capacity) + " ids " + std::to_string(ids) +
                                      " step " + std::to_string(step);
            if (rng() % 3 == 0) {
                NodeCacheLookup got = cache.get(key_of(k));
                auto it = model.find(k);
                if (it == model.end()) {
                    ASSERT_EQ(got.kind, NodeCacheLookup::Kind::Miss) << where;
                } else if (!it->second.node) {
                    ASSERT_EQ(got.kind, NodeCacheLookup::Kind::CachedAbsent) << where;
                } else {
                    ASSERT_EQ(got.kind, NodeCacheLookup::Kind::Cached) << where;
                    EXPECT_EQ(*got.node, *it->second.node) << where;
                }
                continue;
            }
            const auto& n = rng() % 100 == 0 ? heavy : nodes[rng() % nodes.size()];
            const uint64_t w = NodeCache::entry_weight(key_of(k), n.get());
            cache.insert(key_of(k), n);
            if (w > capacity) continue;
            model.erase(k);
            uint64_t used = 0;
            for (const auto& [mk, held] : model) used += held.weight;
            while (used + w > capacity && !model.empty()) {
                auto oldest = model.begin();
                for (auto it = model.begin(); it != model.end(); ++it) {
                    const auto a = std::make_pair(std::get<1>(it->first), it->second.tick);
                    const auto b = std::make_pair(std::get<1>(oldest->first), oldest->second.tick);
                    if (a < b) oldest = it;
                }
                used -= oldest->second.weight;
                model.erase(oldest);
            }
            model[k] = Held{n, tick++, w};
            ASSERT_EQ(cache.len(), model.size()) << where;
            ASSERT_EQ(cache.used_bytes(), used + w) << where;
        }
    }
}

TEST(NodeCache, GenerationsAreProcessUnique) {
    uint64_t a = NodeCache::next_generation_base();
    uint64_t b = NodeCache::next_generation_base();
    EXPECT_GE(b, a + (uint64_t{1} << 32));
}

}  // namespace
}  // namespace korvel
