#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "ann/search.h"

namespace korvel::ann {
namespace {

using search::GraphHit;

// Distances from a table, counting how often each ordinal is measured.
struct TableDistance {
    explicit TableDistance(std::vector<float> t = {}) : table(std::move(t)) {}
    std::vector<float> table;
    std::map<uint32_t, int> calls;
    search::BatchDistance fn() {
        return [this](const uint32_t* o, size_t n, float* out) -> StorageResult<void> {
            for (size_t i = 0; i < n; ++i) {
                out[i] = table.at(o[i]);
                ++calls[o[i]];
            }
            return {};
        };
    }
};

std::vector<GraphHit> walk(const std::vector<std::vector<uint32_t>>& lists, uint32_t entry, size_t k,
                           size_t ef, TableDistance& d) {
    auto r = search::beam_search(FlatAdjacency::from_lists(lists), entry, k, ef, d.fn());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<GraphHit>{};
}

TEST(BeamSearch, EmptyResults) {
    TableDistance d({0.5f, 0.2f});
    EXPECT_TRUE(walk({}, 0, 10, 10, d).empty()) << "no points";
    EXPECT_TRUE(walk({{1}, {0}}, 0, 0, 10, d).empty()) << "k = 0";
    EXPECT_TRUE(walk({{1}, {0}}, 2, 10, 10, d).empty()) << "entry not below n";
    EXPECT_TRUE(d.calls.empty());
}

TEST(BeamSearch, EntryWithoutNeighboursIsTheOnlyHit) {
    TableDistance d({0.7f, 0.1f});
    EXPECT_EQ(walk({{}, {0}}, 0, 5, 5, d), (std::vector<GraphHit>{{0, 0.7f}}));
}

TEST(BeamSearch, NeighboursAtOrAboveNAreIgnored) {
    TableDistance d({0.5f, 0.4f, 0.3f});
    EXPECT_EQ(walk({{1, 7, 3, 2}, {0, 99}, {}}, 0, 3, 3, d),
              (std::vector<GraphHit>{{2, 0.3f}, {1, 0.4f}, {0, 0.5f}}));
}

// With L = 1 two neighbours at the same distance: the smaller ordinal survives, whichever is
// offered first.
TEST(BeamSearch, TiesKeepTheSmallerOrdinal) {
    for (const std::vector<uint32_t>& order : {std::vector<uint32_t>{2, 1}, std::vector<uint32_t>{1, 2}}) {
        TableDistance d({0.9f, 0.25f, 0.25f});
        EXPECT_EQ(walk({order, {}, {}}, 0, 1, 1, d), (std::vector<GraphHit>{{1, 0.25f}}));
    }
    // Equal distances in the final list come back by ordinal.
    TableDistance d({0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(walk({{3, 1, 2}, {}, {}, {}}, 0, 4, 4, d),
              (std::vector<GraphHit>{{0, 0.5f}, {1, 0.5f}, {2, 0.5f}, {3, 0.5f}}));
}

// The list size is min(n, max(min(k, n), ef)): k = 10 with ef = 3 on 100 points still keeps
// 10; ef >= n visits everything reachable from the entry; each point is measured once.
TEST(BeamSearch, ListSizeAndVisits) {
    const uint32_t n = 100;
    std::vector<std::vector<uint32_t>> chain(n);
    TableDistance d;
    for (uint32_t i = 0; i < n; ++i) {
        if (i + 1 < n) chain[i].push_back(i + 1);
        if (i > 0) chain[i].push_back(i - 1);
        d.table.push_back(static_cast<float>((i * 37) % 101));
    }
    const auto ten = walk(chain, 0, 10, 3, d);
    EXPECT_EQ(ten.size(), 10u);
    for (size_t i = 1; i < ten.size(); ++i) EXPECT_TRUE(search::hit_before(ten[i - 1], ten[i]));

    TableDistance all(d.table);
    chain.push_back({});  // point 100 is not reachable
    all.table.push_back(-1.0f);
    const auto every = walk(chain, 0, 200, 500, all);
    EXPECT_EQ(every.size(), 100u);
    EXPECT_EQ(all.calls.size(), 100u);
    for (const auto& [o, c] : all.calls) EXPECT_EQ(c, 1) << o;
    EXPECT_EQ(all.calls.count(100), 0u);
}

// A neighbour is judged against the worst result as it stood when its candidate was taken,
// and the list then drops back to the L least pairs.
TEST(BeamSearch, AdmissionKeepsTheLeastPairs) {
    // L = 2. Entry 0 (0.5) expands to 1 (0.4), 2 (0.3), 3 (0.45): all three are admitted
    // against worst = 0.5 and the list keeps {2, 1}.
    TableDistance d({0.5f, 0.4f, 0.3f, 0.45f});
    EXPECT_EQ(walk({{1, 2, 3}, {}, {}, {}}, 0, 2, 2, d),
              (std::vector<GraphHit>{{2, 0.3f}, {1, 0.4f}}));
}

TEST(BeamSearch, TotalOrderOfDistances) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<GraphHit> hits = {{0, nan}, {1, 0.0f}, {2, -0.0f}, {3, -inf}, {4, -nan}, {5, 1.0f}};
    search::sort_graph_hits(hits);
    std::vector<uint32_t> order;
    for (const auto& h : hits) order.push_back(h.ordinal);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 3, 2, 1, 5, 0}));

    // Beyond 20 hits the merge sort gives the same order.
    std::vector<GraphHit> many;
    for (uint32_t i = 0; i < 50; ++i) many.push_back({49 - i, static_cast<float>(i % 5)});
    search::sort_graph_hits(many);
    for (size_t i = 1; i < many.size(); ++i) EXPECT_TRUE(search::hit_before(many[i - 1], many[i]));
}

TEST(BeamSearch, DistanceErrorsAreReturned) {
    search::BatchDistance failing = [](const uint32_t*, size_t, float*) -> StorageResult<void> {
        return err(StorageError::invariant("distance failed"));
    };
    auto r = search::beam_search(FlatAdjacency::from_lists({{1}, {0}}), 0, 1, 1, failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: distance failed");

    // A space with fewer rows than the graph has points: the kernel refuses, nothing is read.
    GraphSpace s;
    s.kind = GraphSpace::Kind::Euclidean;
    s.f32.width = 1;
    s.f32.count = 1;
    s.f32.values = {1.0f};
    const std::vector<float> q = {0.0f};
    auto out = search::beam_search(FlatAdjacency::from_lists({{1}, {0}}), 0, 2, 2, s, q);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is<storage_error::Invariant>());
}

}  // namespace
}  // namespace korvel::ann
