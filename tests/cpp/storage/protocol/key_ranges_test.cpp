/*
 * Checks that finding the key ranges that cover a key gives the same positions through an
 * IntervalNode tree, through LevelRanges and through a plain scan. LevelRanges::build chooses
 * between an ordered run and a tree by whether ranges share a key, and separate tests pin that
 * choice and the lookup in a run. Results are sorted before comparison except in the last test,
 * which fixes the tree's own output order.
 */
#include "storage/protocol/key_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace korvel {
namespace {

// A key whose big-endian value is `hi` * 2^120 + `lo`: the first byte outranks the last.
NodeId key(uint8_t lo, uint8_t hi = 0) {
    NodeId id;
    id.bytes[0] = hi;
    id.bytes[15] = lo;
    return id;
}

// The reference answer for the random test. Both ends are inclusive, and an inverted range matches
// no key because nothing can pass both comparisons.
std::vector<uint64_t> brute_force(const std::vector<KeyRange>& ranges, const NodeId& k) {
    std::vector<uint64_t> out;
    for (const auto& r : ranges) {
        if (r.min_key <= k && k <= r.max_key) out.push_back(r.position);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(KeyRanges, TreeAndLevelMatchBruteForceOnRandomRanges) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(20261214);
    for (int round = 0; round < 300; ++round) {
        // n can be 0, so empty input is exercised too.
        size_t n = rng() % 40;
        std::vector<KeyRange> ranges;
        for (uint64_t p = 0; p < n; ++p) {
            // Mostly well-formed ranges, some inverted, some on a second "high" band.
            uint8_t hi = rng() % 5 == 0 ? 1 : 0;
            uint8_t a = rng() % 64, b = rng() % 64;
            // One draw in eight skips the swap, so a pair such as a = 9, b = 3 can stay inverted.
            if (rng() % 8 != 0 && a > b) std::swap(a, b);
            // Positions run 1, 4, 7 and so on, never equal to the index p, so a lookup that
            // returned the index would be caught.
            ranges.push_back(KeyRange{key(a, hi), key(b, hi), p * 3 + 1});
        }
        auto tree = IntervalNode::build(ranges);
        LevelRanges level = LevelRanges::build(1, ranges);
        for (int hi = 0; hi <= 1; ++hi) {
            // Ends are drawn from 0 to 63, so 64 and 65 probe just above every range of the band.
            for (int lo = 0; lo < 66; ++lo) {
                NodeId k = key(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
                auto want = brute_force(ranges, k);
                std::vector<uint64_t> got;
                IntervalNode::collect_covering(tree.get(), k, got);
                ASSERT_EQ(sorted(got), want) << "round " << round << " key " << lo;
                ASSERT_EQ(got.size(), want.size());  // no position twice
                std::vector<uint64_t> via_level;
                level.collect(k, via_level);
                ASSERT_EQ(sorted(via_level), want) << "round " << round << " key " << lo;
            }
        }
    }
}

TEST(KeyRanges, TouchingEndsMakeATreeDisjointRangesARun) {
    struct Case {
        std::vector<std::pair<int, int>> ranges;
        bool tree;
    };
    // Because ends are inclusive, [1,5] and [5,9] share key 5 and need a tree, while [1,4] and
    // [5,9] do not, in either input order. A level without ranges counts as a run.
    const std::vector<Case> cases = {
        {{{1, 5}, {5, 9}}, true},
        {{{1, 4}, {5, 9}}, false},
        {{{5, 9}, {1, 4}}, false},
        {{{1, 9}, {3, 4}}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::vector<KeyRange> ranges;
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            ranges.push_back(KeyRange{key(static_cast<uint8_t>(c.ranges[i].first)),
                                      key(static_cast<uint8_t>(c.ranges[i].second)), i});
        }
        auto level = LevelRanges::build(2, ranges);
        EXPECT_EQ(level.is_tree, c.tree);
        if (!c.tree) {
            // A run is kept ordered by min key.
            EXPECT_TRUE(std::is_sorted(level.run.begin(), level.run.end(), range_before));
        }
    }
}

TEST(KeyRanges, RunSkipsGapsAndInvertedRanges) {
    // [1,4] [9,3](inverted) [10,12]: a run; the inverted range is never returned.
    LevelRanges level =
        LevelRanges::build(1, {KeyRange{key(1), key(4), 0}, KeyRange{key(9), key(3), 1},
                               KeyRange{key(10), key(12), 2}});
    ASSERT_FALSE(level.is_tree);
    // 0 and 13 lie outside every range, 5 and 6 in the gap. 9 equals the inverted range's min key,
    // so a test of the min alone would accept it; its max of 3 rules it out.
    for (int k : {0, 5, 6, 9, 13}) {
        std::vector<uint64_t> out;
        level.collect(key(static_cast<uint8_t>(k)), out);
        EXPECT_TRUE(out.empty()) << k;
    }
}

TEST(KeyRanges, KeyAtCenterStopsAtThatNodeAndOutputIsAppended) {
    // Sorted starts 1, 2, 6: the center is the median start, 2.
    auto tree = IntervalNode::build(
        {KeyRange{key(1), key(1), 10}, KeyRange{key(2), key(7), 11}, KeyRange{key(6), key(8), 12},
         KeyRange{key(0), key(3), 13}});
    ASSERT_NE(tree, nullptr);
    // Of the four starts 0, 1, 2 and 6, this is the upper of the two middle ones.
    EXPECT_EQ(tree->center, key(2));
    // The 99 shows that earlier content survives. [0,3] comes before [2,7] by min key; [1,1] and
    // [6,8] do not cover 2.
    std::vector<uint64_t> out = {99};
    IntervalNode::collect_covering(tree.get(), key(2), out);
    EXPECT_EQ(out, (std::vector<uint64_t>{99, 13, 11}));  // by_min order, nothing from subtrees
    EXPECT_EQ(IntervalNode::build({KeyRange{key(5), key(4), 0}}), nullptr);
}

}  // namespace
}  // namespace korvel
