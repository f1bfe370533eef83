/*
 * Checks the ranking of search hits and the bounded collector that keeps the best k of them. Fixed
 * cases pin the order for ties, signed zeros and NaNs, and trace offers through a full collector.
 * The random test compares the collector with sorting everything and cutting to k, and compares
 * two sorting routines with each other; it prints its seed so that a failing draw can be repeated.
 */
#include "storage/sst/text/top_k.h"
#include "soak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

namespace korvel::text {
namespace {

NodeId node(uint8_t b) {
    NodeId id;
    id.bytes[0] = b;
    return id;
}

std::vector<uint8_t> nodes_of(const std::vector<SearchHit>& hits) {
    std::vector<uint8_t> out;
    for (const auto& h : hits) out.push_back(h.node_id.bytes[0]);
    return out;
}

TEST(TopK, OrderOfHits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<SearchHit> hits = {{node(5), 1.0}, {node(2), 1.0}, {node(3), -0.0}, {node(4), 0.0},
                                   {node(1), 2.0}, {node(6), nan},  {node(7), -nan}, {node(8), -1.0}};
    sort_hits(hits);
    // Scores fall, and equal scores go to the smaller node, so 2 precedes 5 at 1.0. Zero ranks
    // above minus zero, the positive NaN above the numbers here and the negative NaN below them.
    EXPECT_EQ(nodes_of(hits), (std::vector<uint8_t>{6, 1, 2, 5, 4, 3, 8, 7}));
}

TEST(TopK, OfferKeepsTheKBestDistinctNodes) {
    TopK none = TopK::with_capacity(0);
    none.offer({node(1), 1.0});
    EXPECT_TRUE(std::move(none).into_sorted().empty());

    TopK t = TopK::with_capacity(2);
    t.offer({node(1), 1.0});
    t.offer({node(1), 9.0});  // ignored: node 1 is held
    t.offer({node(2), 2.0});
    EXPECT_FALSE(t.dropped());
    t.offer({node(3), 3.0});  // drops node 1 (the worst)
    EXPECT_TRUE(t.dropped());
    t.offer({node(1), 0.5});  // a new offer, and the worst again
    t.offer({node(1), 5.0});  // now kept, node 2 goes
    auto out = std::move(t).into_sorted();
    EXPECT_EQ(nodes_of(out), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(out[0].score, 5.0);
}

TEST(TopK, RandomOffersMatchSortingAllAndLongListsMatchInsertionSort) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("top-k seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
        const size_t k = rng() % 12;
        std::vector<SearchHit> offered;
        // Forty distinct nodes share six scores, -2.0 to 3.0, so ties are certain and the node
        // order has to settle them.
        for (int i = 0; i < 40; ++i) offered.push_back({node(static_cast<uint8_t>(i)), double(rng() % 6) - 2.0});
        std::shuffle(offered.begin(), offered.end(), rng);
        TopK t = TopK::with_capacity(k);
        for (const auto& h : offered) t.offer(h);
        std::vector<SearchHit> all = offered;
        std::stable_sort(all.begin(), all.end(), hit_before);
        all.resize(std::min(all.size(), k));
        EXPECT_EQ(std::move(t).into_sorted(), all) << "seed " << seed;

        std::vector<SearchHit> a = offered, b = offered;
        sort_hits(a);
        TopK::insertion_sort(b);
        EXPECT_EQ(a, b) << "seed " << seed;
    }
}

}  // namespace
}  // namespace korvel::text
