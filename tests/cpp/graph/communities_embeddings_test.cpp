// Louvain and FastRP over hand-made projections: the small cases come out exactly, planted
// communities are found, FastRP's generator gives its fixed signs and runs are bit-identical,
// and oversized embeddings are refused before anything is allocated.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "graph/algo/fast_rp.h"
#include "graph/algo/louvain.h"
#include "graph_test_util.h"
#include "soak.h"

// Its own namespace: unity builds put every graph test into one translation unit.
namespace korvel::algo::community_testing {
namespace {

using graph_testing::Edge;
using graph_testing::make_projection;
using U64s = std::vector<uint64_t>;

const Deadline kNever;

U64s louvain_of(uint64_t n, const std::vector<Edge>& edges, LouvainOptions options = {}) {
    auto r = louvain(make_projection(n, edges), options, kNever);
    EXPECT_TRUE(r.has_value());
    return r ? *r : U64s{};
}

TEST(Louvain, EdgeCases) {
    struct Case {
        const char* what;
        uint64_t n;
        std::vector<Edge> edges;
        U64s communities;
    };
    const std::vector<Case> cases = {
        {"empty projection", 0, {}, {}},
        {"one edge: a joins b", 2, {{0, 1}}, {0, 0}},
        {"two pairs", 4, {{0, 1}, {2, 3}}, {0, 0, 1, 1}},
        {"two triangles joined by c -> d", 6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}},
         {0, 0, 0, 1, 1, 1}},
        {"an isolated node listed first", 3, {{1, 2}}, {0, 1, 1}},
        {"total weight below zero: every node alone", 3, {{0, 1, -1.0}}, {0, 1, 2}},
        {"total weight zero: every node alone", 2, {{0, 1, 1.0}, {1, 0, -1.0}}, {0, 1}},
        {"no edges: every node alone", 3, {}, {0, 1, 2}},
        {"self-loops only: nobody moves", 2, {{0, 0}, {1, 1}}, {0, 1}},
        // b's self-loop counts twice in its degree and never as a neighbour: all three join.
        {"self-loops count towards degree, never as neighbours", 3, {{0, 1}, {1, 1, 3.0}, {1, 2}}, {0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(louvain_of(c.n, c.edges), c.communities) << c.what;
}

TEST(Louvain, ZeroLimitsActAsOne) {
    std::mt19937_64 rng(11);
    const auto edges = graph_testing::preferential_edges(rng, 60, 3);
    const U64s one = louvain_of(60, edges, {1, 1, 0.0001});
    EXPECT_EQ(louvain_of(60, edges, {0, 0, 0.0001}), one);
    EXPECT_EQ(louvain_of(60, edges, {0, 1, 0.0001}), one);
}

TEST(Louvain, FindsRingsOfCliques) {
    const uint64_t seed = testing::soak_seed(115);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(60, 8); ++round) {
        // Cliques of one size (4 to 9 nodes), each linked to the next by one edge, nodes in random
        // order and entries in random directions. Merging two neighbouring cliques pays only
        // with more cliques than a clique has degree (k(k-1) + 2), far more than these rings hold.
        const uint64_t cliques = 2 + rng() % 6;
        const uint64_t size = 4 + rng() % 6;
        std::vector<uint64_t> group_of;
        for (uint64_t g = 0; g < cliques; ++g)
            for (uint64_t k = 0; k < size; ++k) group_of.push_back(g);
        std::shuffle(group_of.begin(), group_of.end(), rng);
        const uint64_t n = group_of.size();
        std::vector<std::vector<uint64_t>> members(cliques);
        for (uint64_t i = 0; i < n; ++i) members[group_of[i]].push_back(i);
        std::vector<Edge> edges;
        auto link = [&](uint64_t a, uint64_t b) { edges.push_back(rng() % 2 ? Edge{a, b} : Edge{b, a}); };
        for (const auto& m : members)
            for (size_t x = 0; x < m.size(); ++x)
                for (size_t y = x + 1; y < m.size(); ++y) link(m[x], m[y]);
        for (uint64_t g = 0; g + 1 < cliques || (cliques > 2 && g + 1 == cliques); ++g)
            link(members[g][rng() % members[g].size()], members[(g + 1) % cliques][0]);
        std::shuffle(edges.begin(), edges.end(), rng);
        const U64s got = louvain_of(n, edges);
        ASSERT_EQ(got.size(), n);
        for (uint64_t a = 0; a < n; ++a)
            for (uint64_t b = a + 1; b < n; ++b)
                EXPECT_EQ(got[a] == got[b], group_of[a] == group_of[b]) << "round " << round << " " << a << " " << b;
        // Ids are dense by first appearance.
        uint64_t next = 0;
        for (uint64_t c : got) {
            EXPECT_LE(c, next);
            if (c == next) ++next;
        }
    }
}

TEST(Louvain, ModularityIsTheSumInCommunityOrder) {
    const std::vector<double> internal = {2.0, 1.0}, totals = {5.0, 3.0};
    EXPECT_DOUBLE_EQ(louvain_modularity(internal, 4.0, totals, 8.0),
                     (2.0 / 4 - (5.0 / 8) * (5.0 / 8)) + (1.0 / 4 - (3.0 / 8) * (3.0 / 8)));
}

TEST(Louvain, DeadlineEndsTheRun) {
    std::mt19937_64 rng(9);
    const auto p = make_projection(500, graph_testing::random_edges(rng, 500, 5000));
    const Deadline past(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(louvain(p, {}, past).has_value());
}

Embeddings embed(const Projection& p, FastRpOptions options) {
    auto r = fast_rp(p, options, kNever);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : Embeddings{};
}

std::vector<float> row_of(const Embeddings& e, uint64_t i) {
    return {e.values.begin() + static_cast<std::ptrdiff_t>(i * e.dimension),
            e.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * e.dimension)};
}

std::string signs(const std::vector<float>& v, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k) {
        if (!out.empty()) out += ' ';
        out += v[k] > 0 ? '+' : (v[k] < 0 ? '-' : '0');
    }
    return out;
}

TEST(FastRp, RandomVectorsHaveFixedSignsWhateverTheDimension) {
    const auto p = make_projection(3, {});
    const std::vector<std::string> want = {
        "0 0 0 0 0 0 0 0 0 0 0 + + + 0 -",
        "0 0 0 0 0 0 - 0 + 0 0 0 0 + 0 0",
        "0 0 0 0 0 0 + 0 0 + 0 + 0 - - 0",
    };
    for (uint64_t d : {16, 64, 300}) {
        const Embeddings e = embed(p, {{1.0f}, d, 42, 0.0f});
        for (uint64_t i = 0; i < 3; ++i) {
            const auto r = row_of(e, i);
            EXPECT_EQ(signs(r, 16), want[i]) << "dimension " << d;
            // Normalised: unit length, every non-zero entry of one magnitude.
            double norm = 0;
            for (float x : r) norm += double(x) * x;
            EXPECT_NEAR(norm, 1.0, 1e-6);
        }
    }
    // Dimension 1: the one entry is +1, -1 or 0.
    const auto p100 = make_projection(100, {});
    const Embeddings one = embed(p100, {{1.0f}, 1, 42, 0.0f});
    for (float x : one.values) EXPECT_TRUE(x == 1.0f || x == -1.0f || x == 0.0f) << x;
    // Another seed, other vectors.
    EXPECT_NE(embed(p, {{1.0f}, 16, 7, 0.0f}).values, embed(p, {{1.0f}, 16, 42, 0.0f}).values);
}

TEST(FastRp, PropagationSteps) {
    // 0 - 1 - 2 as a path, 3 alone, 4 with a self-loop only.
    const auto p = make_projection(5, {{0, 1}, {1, 2}, {4, 4}});
    const Embeddings r = embed(p, {{1.0f}, 32, 42, 0.0f});
    const Embeddings step = embed(p, {{0.0f, 1.0f}, 32, 42, 0.0f});
    auto normalised_sum = [&](std::vector<uint64_t> of) {
        std::vector<double> v(32, 0.0);
        for (uint64_t j : of)
            for (size_t k = 0; k < 32; ++k) v[k] += row_of(r, j)[k];
        double norm = 0;
        for (double x : v) norm += x * x;
        for (double& x : v) x = norm > 0 ? x / std::sqrt(norm) : 0.0;
        return v;
    };
    // Strength 0: one step is the normalised sum of the neighbours' random vectors.
    const std::vector<std::vector<uint64_t>> neighbours = {{1}, {0, 2}, {1}, {}, {4, 4}};
    for (uint64_t i = 0; i < 5; ++i) {
        const auto want = normalised_sum(neighbours[i]);
        const auto got = row_of(step, i);
        for (size_t k = 0; k < 32; ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << i << " " << k;
    }
    // The default weights leave the isolated node at zero.
    const Embeddings defaults = embed(p, {});
    EXPECT_EQ(defaults.dimension, 256u);
    for (float x : row_of(defaults, 3)) EXPECT_EQ(x, 0.0f);
}

TEST(FastRp, RunsAreBitIdentical) {
    std::mt19937_64 rng(21);
    const auto p = make_projection(300, graph_testing::random_edges(rng, 300, 1500));
    const FastRpOptions options{{0.5f, 1.0f, 0.25f, 2.0f}, 48, 42, 0.7f};
    const Embeddings a = embed(p, options), b = embed(p, options);
    ASSERT_EQ(a.values.size(), 300u * 48u);
    EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)), 0);
    EXPECT_TRUE(embed(make_projection(0, {}), options).values.empty());
}

TEST(FastRp, OversizedEmbeddingsAreRefusedBeforeAllocating) {
    const auto p = make_projection(3, {});
    auto huge = fast_rp(p, {{1.0f}, uint64_t{1} << 40, 42, 0.0f}, kNever);
    ASSERT_FALSE(huge.ok());
    ASSERT_NE(huge.error().get_if<exec_error::Eval>(), nullptr);
    EXPECT_EQ(huge.error().get_if<exec_error::Eval>()->error.message.find("algo.fastRP `dimension` 1099511627776 over 3 nodes needs 39582418599936 bytes"),
              0u)
        << huge.error().message();
}

TEST(FastRp, DeadlineIsAskedBeforeEachStep) {
    const auto p = make_projection(4, {{0, 1}});
    const Deadline past(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    auto stepped = fast_rp(p, {}, past);
    ASSERT_TRUE(stepped.ok());
    EXPECT_FALSE(stepped->has_value());
    // A single weight takes no step and never asks.
    auto unstepped = fast_rp(p, {{1.0f}, 8, 42, 0.0f}, past);
    ASSERT_TRUE(unstepped.ok());
    EXPECT_TRUE(unstepped->has_value());
}

}  // namespace
}  // namespace korvel::algo::community_testing
