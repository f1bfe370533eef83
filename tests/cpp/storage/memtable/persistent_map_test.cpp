#include "storage/memtable/persistent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using Map = PersistentMap<int, std::string>;
using Model = std::map<int, std::string>;

void expect_same(const Map& m, const Model& model) {
    ASSERT_EQ(m.size(), model.size());
    auto it = m.begin();
    for (const auto& [k, v] : model) {
        ASSERT_FALSE(it == m.end());
        EXPECT_EQ(it->first, k);
        EXPECT_EQ(it->second, v);
        ++it;
    }
    EXPECT_TRUE(it == m.end());
}

// Random inserts, replacements and erases, checked against std::map; older copies are kept
// and must never change afterwards. Copies taken rarely leave most of the tree owned by one map
// (changed in place), copies taken often keep most nodes shared (changed by copying paths), and
// a copy that is itself changed must not disturb the map it came from.
TEST(PersistentMapTest, MatchesOrderedModelAndCopiesStayFrozen) {
    for (int copy_every : {1, 7, 997, 0}) {
        SCOPED_TRACE("copy every " + std::to_string(copy_every));
        std::mt19937_64 rng(20261214 + copy_every);
        Map m;
        Model model;
        std::vector<std::pair<Map, Model>> frozen;
        for (int step = 0; step < 20000; ++step) {
            int key = static_cast<int>(rng() % 512);
            int op = static_cast<int>(rng() % 10);
            if (op < 6) {
                std::string v = std::to_string(step);
                auto replaced = m.insert(key, v);
                auto was = model.find(key);
                ASSERT_EQ(replaced.has_value(), was != model.end());
                if (replaced) { EXPECT_EQ(*replaced, was->second); }
                model[key] = v;
            } else if (op < 9) {
                EXPECT_EQ(m.erase(key), model.erase(key) == 1);
            } else {
                const std::string* found = m.find(key);
                auto mit = model.find(key);
                ASSERT_EQ(found != nullptr, mit != model.end());
                if (found) { EXPECT_EQ(*found, mit->second); }
                int probe = static_cast<int>(rng() % 520) - 4;
                auto lb = m.lower_bound(probe);
                auto mlb = model.lower_bound(probe);
                ASSERT_EQ(lb == m.end(), mlb == model.end());
                if (mlb != model.end()) { EXPECT_EQ(lb->first, mlb->first); }
                auto ub = m.upper_bound(probe);
                auto mub = model.upper_bound(probe);
                ASSERT_EQ(ub == m.end(), mub == model.end());
                if (mub != model.end()) { EXPECT_EQ(ub->first, mub->first); }
            }
            if (copy_every != 0 && step % copy_every == 0) {
                frozen.emplace_back(m, model);
                if (frozen.size() % 2 == 0) {
                    // Every other copy is written to and kept as written.
                    auto& [copy, copy_model] = frozen.back();
                    copy.insert(key, "copy");
                    copy_model[key] = "copy";
                }
            }
            if (frozen.size() > 64) {
                expect_same(frozen.front().first, frozen.front().second);
                frozen.erase(frozen.begin());
            }
        }
        expect_same(m, model);
        EXPECT_LE(m.height(), 1.45 * std::log2(m.size() + 2.0));
        for (const auto& [copy, copy_model] : frozen) expect_same(copy, copy_model);
    }
}

TEST(PersistentMapTest, AscendingInsertsAndErasesStayBalanced) {
    PersistentMap<int, int> m;
    for (int i = 0; i < 4096; ++i) m.insert(i, i);
    EXPECT_LE(m.height(), 1.45 * std::log2(m.size() + 2.0));
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(m.erase(i));
    EXPECT_LE(m.height(), 1.45 * std::log2(m.size() + 2.0));
    EXPECT_EQ(m.begin()->first, 4000);
}

// The ranges of a split, walked one after another, visit every entry once in key order, for
// maps made by random inserts and erases and maps too small to cut as often as asked. The
// ranges of a large map are of similar size.
TEST(PersistentMapTest, SplitRangesCoverTheMapInOrder) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 5, 17, 1000, 20000}) {
        Map m;
        Model model;
        for (int i = 0; i < 2 * n; ++i) {
            const int k = static_cast<int>(rng() % (4 * n + 1));
            m.insert(k, std::to_string(k));
            model[k] = std::to_string(k);
            if (i % 3 == 2) {
                const int e = static_cast<int>(rng() % (4 * n + 1));
                m.erase(e);
                model.erase(e);
            }
        }
        for (size_t parts : {1, 2, 3, 4, 16}) {
            const auto bounds = m.split(parts);
            ASSERT_GE(bounds.size(), 2u);
            EXPECT_TRUE(bounds.front() == m.begin());
            EXPECT_TRUE(bounds.back() == m.end());
            std::vector<int> walked;
            size_t largest = 0;
            for (size_t r = 0; r + 1 < bounds.size(); ++r) {
                size_t in_range = 0;
                for (auto it = bounds[r]; !(it == bounds[r + 1]); ++it, ++in_range) walked.push_back(it->first);
                largest = std::max(largest, in_range);
            }
            std::vector<int> expected;
            for (const auto& [k, v] : model) expected.push_back(k);
            EXPECT_EQ(walked, expected) << "n " << n << " parts " << parts;
            if (model.size() >= 10000) {
                EXPECT_EQ(bounds.size() - 1, std::bit_ceil(parts));
                EXPECT_LE(largest, 3 * model.size() / (bounds.size() - 1)) << "parts " << parts;
            }
        }
    }
}

// A map built from sorted entries is the map their inserts make: same order, balanced, and
// changed afterwards like any other. Entries out of order or repeated are refused untouched.
TEST(PersistentMapTest, FromSortedEqualsInsertsOrRefuses) {
    for (int n : {0, 1, 2, 3, 7, 8, 1000}) {
        SCOPED_TRACE("n " + std::to_string(n));
        std::vector<std::pair<int, std::string>> entries;
        Model model;
        for (int i = 0; i < n; ++i) {
            entries.emplace_back(3 * i, std::to_string(i));
            model[3 * i] = std::to_string(i);
        }
        const auto sorted = entries;
        auto built = Map::from_sorted(entries);
        ASSERT_TRUE(built.has_value());
        expect_same(*built, model);
        // Subtrees built on threads of their own join into the same tree.
        for (size_t parts : {2, 4, 16}) {
            auto again = sorted;
            auto spread = [](size_t count, const auto& build) {
                std::vector<std::thread> threads;
                for (size_t i = 0; i < count; ++i) threads.emplace_back([&build, i] { build(i); });
                for (auto& t : threads) t.join();
            };
            auto apart = Map::from_sorted(again, parts, spread);
            ASSERT_TRUE(apart.has_value());
            expect_same(*apart, model);
            EXPECT_EQ(apart->height(), built->height());
        }
        EXPECT_LE(built->height(), 1.45 * std::log2(built->size() + 2.0));
        Map copy = *built;
        built->insert(1, "new");
        model[1] = "new";
        if (n > 0) {
            EXPECT_TRUE(built->erase(0));
            model.erase(0);
        }
        expect_same(*built, model);
        EXPECT_EQ(copy.size(), static_cast<size_t>(n));
    }
    for (std::vector<int> keys : {std::vector<int>{1, 3, 2}, std::vector<int>{1, 1}}) {
        std::vector<std::pair<int, std::string>> entries;
        for (int k : keys) entries.emplace_back(k, "v" + std::to_string(k));
        auto before = entries;
        EXPECT_FALSE(Map::from_sorted(entries).has_value());
        EXPECT_EQ(entries, before);
    }
}

// A sorted run joined in one walk gives the map one insert per entry gives: same entries, the
// replaced values reported once each, balanced, and copies taken before (sharing all, some or
// none of the nodes) unchanged. The runs fall inside, below, above and across the map, so the
// joins meet subtrees of very different heights. A run out of order is refused untouched.
TEST(PersistentMapTest, SortedRunJoinsAsItsInsertsWould) {
    struct Case {
        int map_size, run_size, run_from, run_step;
    };
    const Case cases[] = {
        {0, 50, 0, 1},       {1000, 0, 0, 1},   {1000, 1, 500, 1},    {1000, 400, -100000, 1},
        {1000, 400, 100000, 1}, {1000, 1000, 0, 3}, {20000, 64, 0, 937}, {64, 20000, -10000, 1},
        {5000, 5000, 1, 2},
    };
    std::mt19937_64 rng(20261216);
    for (const auto& c : cases) {
        for (int copies : {0, 1, 2}) {
            SCOPED_TRACE("map " + std::to_string(c.map_size) + " run " + std::to_string(c.run_size) +
                         " from " + std::to_string(c.run_from) + " copies " + std::to_string(copies));
            Map m;
            Model model;
            // Keys 0, 3, 6, ... inserted in random order, so the tree is not a built one.
            std::vector<int> keys;
            for (int i = 0; i < c.map_size; ++i) keys.push_back(3 * i);
            std::shuffle(keys.begin(), keys.end(), rng);
            std::vector<std::pair<Map, Model>> frozen;
            for (size_t i = 0; i < keys.size(); ++i) {
                m.insert(keys[i], "old" + std::to_string(keys[i]));
                model[keys[i]] = "old" + std::to_string(keys[i]);
                // copies 1: one copy at the end (all nodes shared); 2: many along the way.
                if (copies == 2 && i % (keys.size() / 8 + 1) == 0) frozen.emplace_back(m, model);
            }
            if (copies >= 1) frozen.emplace_back(m, model);
            std::vector<std::pair<int, std::string>> run;
            std::map<int, std::string> expect_replaced;
            for (int i = 0; i < c.run_size; ++i) {
                const int k = c.run_from + i * c.run_step;
                run.emplace_back(k, "new" + std::to_string(k));
                if (auto it = model.find(k); it != model.end()) expect_replaced[k] = it->second;
                model[k] = "new" + std::to_string(k);
            }
            std::map<int, std::string> replaced;
            ASSERT_TRUE(m.insert_sorted(run, [&](const int& k, std::string&& old) {
                EXPECT_TRUE(replaced.emplace(k, std::move(old)).second) << k;
            }));
            expect_same(m, model);
            EXPECT_EQ(replaced, expect_replaced);
            EXPECT_LE(m.height(), 1.45 * std::log2(m.size() + 2.0));
            for (const auto& [copy, copy_model] : frozen) expect_same(copy, copy_model);
            // The joined map goes on changing like any other.
            m.insert(1, "after");
            model[1] = "after";
            expect_same(m, model);
        }
    }
    Map m;
    for (int i = 0; i < 10; ++i) m.insert(i, "v");
    for (std::vector<int> keys : {std::vector<int>{1, 3, 2}, std::vector<int>{4, 4}}) {
        std::vector<std::pair<int, std::string>> run;
        for (int k : keys) run.emplace_back(k, "x");
        const auto before = run;
        EXPECT_FALSE(m.insert_sorted(run, [](const int&, std::string&&) { FAIL(); }));
        EXPECT_EQ(run, before);
        EXPECT_EQ(*m.find(2), "v");
        EXPECT_EQ(m.size(), 10u);
    }
}

// A merge must leave the entries one insert per entry of the other map would, its values
// winning, whatever the two key sets look like: whole ranges below, above or inside a gap of
// the other, interleaved, or the same keys. Copies of either side taken before must not change,
// and both trees are joined from nodes that may be owned alone or shared.
TEST(PersistentMapTest, MergeEqualsInsertsAndCopiesStayFrozen) {
    struct Case {
        int map_size, map_step, other_size, other_from, other_step;
    };
    const Case cases[] = {
        {0, 1, 500, 0, 1},          // into an empty map
        {500, 1, 0, 0, 1},          // nothing to merge
        {3000, 1, 2000, 3000, 1},   // after the last key
        {3000, 1, 2000, -5000, 1},  // before the first key
        {3000, 10, 2000, 10001, 1}, // inside one gap
        {3000, 2, 3000, 1, 2},      // interleaved one by one
        {3000, 1, 1000, 500, 1},    // replacing a range
        {20000, 1, 50, 7, 397},     // a few spread over a large map
        {50, 400, 20000, -1000, 1}, // a large run through a small map
    };
    std::mt19937_64 rng(20261218);
    for (const auto& c : cases) {
        for (int copies : {0, 1, 2}) {
            SCOPED_TRACE("map " + std::to_string(c.map_size) + " other " + std::to_string(c.other_size) +
                         " from " + std::to_string(c.other_from) + " copies " + std::to_string(copies));
            Map m, other;
            Model model;
            std::vector<int> keys;
            for (int i = 0; i < c.map_size; ++i) keys.push_back(c.map_step * i);
            std::shuffle(keys.begin(), keys.end(), rng);
            for (int k : keys) {
                m.insert(k, "old" + std::to_string(k));
                model[k] = "old" + std::to_string(k);
            }
            // The other map built by inserts (copies 0, 2) or from a sorted run (copies 1).
            Model other_model;
            std::vector<std::pair<int, std::string>> run;
            for (int i = 0; i < c.other_size; ++i) {
                const int k = c.other_from + i * c.other_step;
                run.emplace_back(k, "new" + std::to_string(k));
                other_model[k] = "new" + std::to_string(k);
            }
            if (copies == 1) {
                other = *Map::from_sorted(run);
            } else {
                std::shuffle(run.begin(), run.end(), rng);
                for (auto& [k, v] : run) other.insert(k, v);
            }
            for (const auto& [k, v] : other_model) model[k] = v;
            // copies 1: the other side alone is held elsewhere; 2: both sides are.
            std::vector<std::pair<Map, Model>> frozen;
            if (copies >= 1) frozen.emplace_back(other, other_model);
            if (copies == 2) {
                Model before;
                for (const auto& [k, v] : m) before[k] = v;
                frozen.emplace_back(m, std::move(before));
            }
            m.merge(std::move(other));
            expect_same(m, model);
            EXPECT_TRUE(other.empty());
            EXPECT_LE(m.height(), 1.45 * std::log2(m.size() + 2.0));
            for (const auto& [copy, copy_model] : frozen) expect_same(copy, copy_model);
            m.insert(-1, "after");
            model[-1] = "after";
            EXPECT_EQ(m.erase(c.other_from), model.erase(c.other_from) == 1);
            expect_same(m, model);
            for (const auto& [copy, copy_model] : frozen) expect_same(copy, copy_model);
        }
    }
}

TEST(PersistentMapTest, RangeScanFromBoundStopsAtPrefixEnd) {
    PersistentMap<std::string, int> m;
    for (const char* k : {"a", "ab", "abc", "abd", "ac", "b"}) m.insert(k, 1);
    std::vector<std::string> seen;
    for (auto it = m.lower_bound("ab"); it != m.end() && it->first.rfind("ab", 0) == 0; ++it) {
        seen.push_back(it->first);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "abc", "abd"}));
    auto pp = m.partition_point([](const std::string& k) { return k < "abc"; });
    ASSERT_FALSE(pp == m.end());
    EXPECT_EQ(pp->first, "abc");
}

TEST(PersistentMapTest, CopyIsSharedUntilWritten) {
    Map a;
    for (int i = 0; i < 100; ++i) a.insert(i, "x");
    Map b = a;
    EXPECT_TRUE(b.shares_root_with(a));
    b.insert(5, "y");
    EXPECT_FALSE(b.shares_root_with(a));
    EXPECT_EQ(*a.find(5), "x");
    EXPECT_EQ(*b.find(5), "y");
}

}  // namespace
}  // namespace korvel
