// Betweenness and shortest paths over hand-made projections: the edge cases as tables, crafted
// ties, and random multigraphs against independent reference computations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "graph/algo/betweenness.h"
#include "graph/algo/shortest_path.h"
#include "graph_test_util.h"
#include "soak.h"

// Its own namespace: unity builds put every graph test into one translation unit.
namespace korvel::algo::centrality_testing {
namespace {

using graph_testing::Edge;
using graph_testing::make_projection;
using graph_testing::node_id;

// For searches that must run to their end: the helpers below expect a value whenever they pass it.
const Deadline kNever;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Every ordered comparison with NaN is false, so a "less than" test can neither improve a distance
// with it nor find it negative.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scores indexed by node number, which works because make_projection adds nodes 0 to n-1 in that
// order. A search that ended early is recorded as a failure and gives an empty vector.
std::vector<double> betweenness_of(uint64_t n, const std::vector<Edge>& edges) {
    auto r = betweenness(make_projection(n, edges), kNever);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<double>{};
}

TEST(Betweenness, EdgeCases) {
    struct Case {
        const char* what;
        uint64_t n;
        std::vector<Edge> edges;
        std::vector<double> scores;
    };
    // Scores are raw sums over ordered pairs, neither halved nor normalised: the two-way path
    // gives b one for a to c and one for c to a. In the shifted diamond, 0 reaches 3 by three
    // paths, two through node 1 and one through node 2, hence 2/3 and 1/3.
    const std::vector<Case> cases = {
        {"empty projection", 0, {}, {}},
        {"single node", 1, {}, {0}},
        {"no edges", 3, {}, {0, 0, 0}},
        {"path a -> b -> c", 3, {{0, 1}, {1, 2}}, {0, 1, 0}},
        {"both ways (an undirected projection): b counted from both ends", 3,
         {{0, 1}, {1, 0}, {1, 2}, {2, 1}}, {0, 2, 0}},
        {"diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {0, 0.5, 0.5, 0}},
        {"a parallel a -> b doubles the paths but not b's share", 3, {{0, 1}, {0, 1}, {1, 2}}, {0, 1, 0}},
        {"a parallel edge on one side of the diamond shifts the share", 4,
         {{0, 1}, {0, 1}, {0, 2}, {1, 3}, {2, 3}}, {0, 2.0 / 3.0, 1.0 / 3.0, 0}},
        {"self-loops lie on no shortest path", 3, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}, {0, 1, 0}},
        {"weights are ignored", 3, {{0, 1, 100.0}, {1, 2, -5.0}, {0, 2, 0.5}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto got = betweenness_of(c.n, c.edges);
        // The sizes must agree before the loop indexes both vectors, so a mismatch ends the test
        // here.
        ASSERT_EQ(got.size(), c.scores.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.scores[i], 1e-12) << c.what << " node " << i;
    }
}

// Reference: path counts and hop distances for every ordered pair by a plain BFS per source,
// then the pair dependency sum sigma(s,v) sigma(v,t) / sigma(s,t) over every s != v != t with v
// on a shortest s-t path. No predecessor lists, no back-propagation.
std::vector<double> pairwise_betweenness(uint64_t n, const std::vector<Edge>& edges) {
    std::vector<std::vector<uint64_t>> out(n);
    // Parallel edges stay as repeated entries, so each one counts as a path of its own.
    for (const Edge& e : edges) out[e.src].push_back(e.dst);
    std::vector<std::vector<int64_t>> dist(n, std::vector<int64_t>(n, -1));
    std::vector<std::vector<double>> sigma(n, std::vector<double>(n, 0.0));
    for (uint64_t s = 0; s < n; ++s) {
        std::vector<uint64_t> queue{s};
        dist[s][s] = 0;
        sigma[s][s] = 1;
        // The queue is never popped; h walks it while it grows. Nodes come out in order of
        // distance, so the path count of v is final by the time v is expanded.
        for (size_t h = 0; h < queue.size(); ++h) {
            const uint64_t v = queue[h];
            for (uint64_t w : out[v]) {
                if (dist[s][w] < 0) {
                    dist[s][w] = dist[s][v] + 1;
                    queue.push_back(w);
                }
                // This runs after the distance is set, so it covers the first discovery of w as
                // well as later entries from the same level. Two edges 0 -> 1 add 1 twice and give
                // a count of 2. A self-loop never satisfies the condition and adds nothing.
                if (dist[s][w] == dist[s][v] + 1) sigma[s][w] += sigma[s][v];
            }
        }
    }
    std::vector<double> cb(n, 0.0);
    for (uint64_t s = 0; s < n; ++s)
        for (uint64_t t = 0; t < n; ++t) {
            // Skipping unreachable pairs also keeps the division below from having a zero count as
            // its divisor.
            if (s == t || dist[s][t] < 0) continue;
            for (uint64_t v = 0; v < n; ++v) {
                if (v == s || v == t || dist[s][v] < 0 || dist[v][t] < 0) continue;
                // v lies on a shortest path exactly when the two distances add up, and the product
                // counts the paths through it. In the diamond with a doubled 0 -> 1 this is 2 * 1
                // / 3 for node 1.
                if (dist[s][v] + dist[v][t] == dist[s][t]) cb[v] += sigma[s][v] * sigma[v][t] / sigma[s][t];
            }
        }
    return cb;
}

TEST(Betweenness, RandomMultigraphsMatchPairwiseDependencies) {
    const uint64_t seed = testing::soak_seed(52);
    KORVEL_SEED_TRACE(seed);
    // One generator feeds all rounds, so a failing round can be repeated only by running the
    // earlier ones from the same seed.
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(300, 30); ++round) {
        // Between 1 and 14 nodes: never 0, which would make the modulus below zero, and few enough
        // for a reference that visits every triple of nodes.
        const uint64_t n = 1 + rng() % 14;
        const auto edges = round % 2 ? graph_testing::random_edges(rng, n, rng() % (3 * n))
                                     : graph_testing::gnp_edges(rng, n, 0.25);
        const auto got = betweenness_of(n, edges);
        const auto want = pairwise_betweenness(n, edges);
        // The tolerance is absolute for scores up to 1 and relative above, since the two
        // computations add their fractions in different orders.
        for (uint64_t v = 0; v < n; ++v)
            EXPECT_NEAR(got[v], want[v], 1e-9 * std::max(1.0, std::fabs(want[v]))) << "round " << round << " node " << v;
    }
}

TEST(Betweenness, DeadlineEndsTheSearch) {
    std::mt19937_64 rng(3);
    const auto p = make_projection(200, graph_testing::random_edges(rng, 200, 2000));
    // The deadline passed a second ago, so the search must return no value instead of partial
    // scores.
    const Deadline past(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(betweenness(p, past).has_value());
}

// Reached nodes by number: distance and hops.
using Reach = std::map<uint64_t, std::pair<double, uint64_t>>;

// Turns the parallel arrays of a result into a map by node number, so comparisons do not depend on
// the order in which nodes were reached. The number is read back from the id text: 24 characters,
// dashes included, come before the last group, where node_id wrote it in decimal.
Reach reach_of(const Projection& p, uint64_t source, bool weighted) {
    auto r = shortest_path(p, node_id(source), weighted, kNever);
    EXPECT_TRUE(r.has_value());
    Reach out;
    if (!r) return out;
    for (size_t i = 0; i < r->reached.size(); ++i)
        out[std::stoull(p.nodes()[r->reached[i]].to_string().substr(24))] = {r->distance[i], r->hops[i]};
    return out;
}

TEST(ShortestPath, EdgeCases) {
    struct Case {
        const char* what;
        uint64_t n;
        std::vector<Edge> edges;
        uint64_t source;
        bool weighted;
        Reach reached;
    };
    // Distances can be compared exactly because the finite weights are small whole numbers. In the
    // first tie, nodes 1 and 4 both stand at 1.0; node 1 goes first, then node 2 at 1.0, which
    // sets node 3 to 2.0 with 3 hops. Node 4 later offers 2.0 as well, which is not shorter, so
    // the 3 hops stay. A source outside the projection is an empty result, not an ended search.
    const std::vector<Case> cases = {
        {"empty projection", 0, {}, 0, true, {}},
        {"source outside the projection", 2, {{0, 1}}, 7, false, {}},
        {"source without entries: itself only", 2, {{1, 0}}, 0, true, {{0, {0.0, 0}}}},
        {"unreachable nodes give nothing", 3, {{0, 1}, {2, 0}}, 0, false, {{0, {0.0, 0}}, {1, {1.0, 1}}}},
        {"a shorter detour wins", 3, {{0, 1, 5.0}, {0, 2, 1.0}, {2, 1, 1.0}}, 0, true,
         {{0, {0.0, 0}}, {2, {1.0, 1}}, {1, {2.0, 2}}}},
        {"unweighted ignores weights", 3, {{0, 1, 5.0}, {0, 2, 1.0}, {2, 1, 1.0}}, 0, false,
         {{0, {0.0, 0}}, {1, {1.0, 1}}, {2, {1.0, 1}}}},
        {"zero weight keeps the distance", 2, {{0, 1, 0.0}}, 0, true, {{0, {0.0, 0}}, {1, {0.0, 1}}}},
        {"self-loops change nothing", 2, {{0, 0, 0.0}, {0, 1, 2.0}, {1, 1, 0.0}}, 0, true,
         {{0, {0.0, 0}}, {1, {2.0, 1}}}},
        {"NaN never improves; +inf never reaches", 4, {{0, 1, kNaN}, {0, 2, kInf}, {0, 3, 1.0}, {3, 1, 2.0}}, 0, true,
         {{0, {0.0, 0}}, {3, {1.0, 1}}, {1, {3.0, 2}}}},
        {"negative entries are skipped by the search itself", 3, {{0, 1, -1.0}, {0, 2, 1.0}}, 0, true,
         {{0, {0.0, 0}}, {2, {1.0, 1}}}},
        {"unweighted counts a negative edge as a hop", 2, {{0, 1, -1.0}}, 0, false, {{0, {0.0, 0}}, {1, {1.0, 1}}}},
        // Equal distances: the path through the node taken first from the heap, by (distance,
        // id), reaches 3 first and keeps its hops.
        {"tie: the 3-hop path through node 1 is settled first", 5,
         {{0, 1, 1.0}, {1, 2, 0.0}, {2, 3, 1.0}, {0, 4, 1.0}, {4, 3, 1.0}}, 0, true,
         {{0, {0.0, 0}}, {1, {1.0, 1}}, {2, {1.0, 2}}, {3, {2.0, 3}}, {4, {1.0, 1}}}},
        {"tie: the 2-hop path through node 1 is settled first", 5,
         {{0, 1, 1.0}, {1, 3, 1.0}, {0, 2, 1.0}, {2, 4, 0.0}, {4, 3, 1.0}}, 0, true,
         {{0, {0.0, 0}}, {1, {1.0, 1}}, {2, {1.0, 1}}, {3, {2.0, 2}}, {4, {1.0, 2}}}},
    };
    // Whole maps are compared, so a node reached by mistake fails the case just as a missing one
    // does.
    for (const Case& c : cases) EXPECT_EQ(reach_of(make_projection(c.n, c.edges), c.source, c.weighted), c.reached) << c.what;
}

TEST(ShortestPath, NegativeWeightCheckSeesEveryEntry) {
    struct Case {
        std::vector<Edge> edges;
        bool negative;
    };
    // The check covers the entire projection and has no source, unlike the search, which skips
    // negative entries it meets. Negative zero is not below zero and NaN compares false, so
    // neither counts, while minus infinity does.
    const std::vector<Case> cases = {
        {{}, false},
        {{{0, 1, 1.0}, {2, 2, -1.0}}, true},  // a self-loop nobody reaches
        {{{0, 1, -0.0}}, false},
        {{{0, 1, kNaN}}, false},
        {{{1, 0, -kInf}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(check_non_negative_weights(make_projection(3, c.edges)), c.negative);
}

// Reference distances: Bellman-Ford relaxation to a fixed point (weights are positive).
std::vector<double> relaxed_distances(uint64_t n, const std::vector<Edge>& edges, uint64_t source, bool weighted) {
    // Infinity marks a node not reached. Adding a weight to it is still infinity, so such a node
    // never improves another.
    std::vector<double> d(n, kInf);
    d[source] = 0.0;
    // The loop ends because positive weights make going round a cycle longer, never shorter; a
    // negative cycle would keep it running.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Edge& e : edges) {
            // The weighted mode needs a weight on every edge, which random_edges supplies.
            const double w = weighted ? *e.weight : 1.0;
            if (d[e.src] + w < d[e.dst]) {
                d[e.dst] = d[e.src] + w;
                changed = true;
            }
        }
    }
    return d;
}

TEST(ShortestPath, RandomGraphsMatchRelaxation) {
    const uint64_t seed = testing::soak_seed(108);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(400, 40); ++round) {
        const uint64_t n = 1 + rng() % 30;
        const auto edges = graph_testing::random_edges(rng, n, rng() % (4 * n));
        const auto p = make_projection(n, edges);
        const uint64_t source = rng() % n;
        for (bool weighted : {false, true}) {
            const Reach got = reach_of(p, source, weighted);
            const auto want = relaxed_distances(n, edges, source, weighted);
            for (uint64_t v = 0; v < n; ++v) {
                const auto it = got.find(v);
                // The search must reach exactly the nodes with a finite reference distance, in
                // both directions of the comparison.
                ASSERT_EQ(it != got.end(), want[v] < kInf) << "round " << round << " node " << v;
                if (it == got.end()) continue;
                const auto [distance, hops] = it->second;
                EXPECT_NEAR(distance, want[v], 1e-9 * std::max(1.0, want[v])) << "round " << round;
                if (!weighted) {
                    EXPECT_EQ(distance, static_cast<double>(hops));
                }
                // The source has distance 0 and no hops, so no entry needs to account for it.
                if (v == source) continue;
                // The hops are those of some minimum-weight path: an entry into v extends a
                // reached node by one hop at exactly v's distance.
                bool explained = false;
                for (const Edge& e : edges) {
                    const auto from = got.find(e.src);
                    if (e.dst != v || from == got.end()) continue;
                    const double w = weighted ? *e.weight : 1.0;
                    // Compared without a tolerance, since the distance should be this very sum of
                    // the earlier node's distance and the entry's weight. Hops cannot be checked
                    // against one fixed number, because several shortest paths may differ in
                    // length.
                    if (w + from->second.first == distance && from->second.second + 1 == hops) explained = true;
                }
                EXPECT_TRUE(explained) << "round " << round << " node " << v;
            }
        }
    }
}

TEST(ShortestPath, DeadlineEndsTheSearch) {
    std::mt19937_64 rng(5);
    const auto p = make_projection(3000, graph_testing::random_edges(rng, 3000, 30000));
    const Deadline past(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    // Both modes must give up without a value when the deadline has already passed.
    for (bool weighted : {false, true}) EXPECT_FALSE(shortest_path(p, node_id(0), weighted, past).has_value());
}

}  // namespace
}  // namespace korvel::algo::centrality_testing
