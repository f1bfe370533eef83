// The algorithms over hand-made projections: each Part's edge cases as tables, random graph
// families against small independent reference code, and the deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "graph/algo/components.h"
#include "graph/algo/degree.h"
#include "graph/algo/label_propagation.h"
#include "graph/algo/neighbor_sets.h"
#include "graph/algo/pagerank.h"
#include "graph/algo/triangle_count.h"
#include "graph_test_util.h"
#include "soak.h"

namespace korvel::algo {
namespace {

using graph_testing::Edge;
using graph_testing::make_projection;
using U64s = std::vector<uint64_t>;

// The default deadline, passed where a test wants a finished result. Many calls dereference the
// returned value straight away and rely on the algorithm not having been stopped.
const Deadline kNever;

U64s wcc_of(uint64_t n, const std::vector<Edge>& edges) { return *wcc(make_projection(n, edges), kNever); }
U64s scc_of(uint64_t n, const std::vector<Edge>& edges) {
    // The result has two layers: the outer one reports an error, and the inner one is empty when
    // the deadline stops the run. Both are checked before unwrapping, and a failure yields an
    // empty list, which the caller's comparison can then report.
    auto r = scc(make_projection(n, edges), kNever);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r ? **r : U64s{};
}

// Both result lists hold one component id per node position. Weak ids count up in the order of
// each component's first node, and strong ids in the order in which components close, so the same
// partition can be numbered differently in the two lists.
struct ComponentCase {
    const char* what;
    uint64_t n;
    std::vector<Edge> edges;
    U64s wcc;
    U64s scc;
};

TEST(Components, EdgeCases) {
    // In the row "a -> b, c -> b", b has no way out and closes first with id 0, then a closes with
    // 1 and c with 2, giving {1, 0, 2}. Ignoring direction, all three hang together and share id
    // 0.
    const std::vector<ComponentCase> cases = {
        {"empty projection", 0, {}, {}, {}},
        {"isolated nodes", 2, {}, {0, 1}, {0, 1}},
        {"z -> x over [x, y, z]", 3, {{2, 0}}, {0, 1, 0}, {0, 1, 2}},
        {"a -> b, c -> b: one weak component", 3, {{0, 1}, {2, 1}}, {0, 0, 0}, {1, 0, 2}},
        {"a -> b: b closes first", 2, {{0, 1}}, {0, 0}, {1, 0}},
        {"a <-> b, b -> c", 3, {{0, 1}, {1, 0}, {1, 2}}, {0, 0, 0}, {1, 1, 0}},
        {"self-loops and parallel edges change nothing", 3,
         {{0, 1}, {0, 1}, {1, 0}, {1, 2}, {2, 2}, {0, 0}}, {0, 0, 0}, {1, 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wcc_of(c.n, c.edges), c.wcc) << c.what;
        EXPECT_EQ(scc_of(c.n, c.edges), c.scc) << c.what;
    }
}

// Reference: plain union-find; partition as sets of positions.
std::set<std::set<uint64_t>> weak_partition(uint64_t n, const std::vector<Edge>& edges) {
    std::vector<uint64_t> parent(n);
    for (uint64_t i = 0; i < n; ++i) parent[i] = i;
    // Walks up to the root without shortening the path. That is slow on long chains, but the
    // graphs compared here have at most 40 nodes.
    auto find = [&](uint64_t x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    for (const Edge& e : edges) parent[find(e.src)] = find(e.dst);
    std::map<uint64_t, std::set<uint64_t>> groups;
    for (uint64_t i = 0; i < n; ++i) groups[find(i)].insert(i);
    std::set<std::set<uint64_t>> out;
    // The roots are dropped and only the member sets kept, so the comparison does not depend on
    // which node happened to become a root.
    for (auto& [r, g] : groups) out.insert(g);
    return out;
}

// Reference: reachability closure (small graphs only); u and v share a component when each
// reaches the other.
std::vector<std::vector<bool>> reach(uint64_t n, const std::vector<Edge>& edges) {
    std::vector<std::vector<bool>> r(n, std::vector<bool>(n, false));
    // Each node reaches itself, which makes the later check hold for a pair of equal nodes even
    // without a self-loop.
    for (uint64_t i = 0; i < n; ++i) r[i][i] = true;
    for (const Edge& e : edges) r[e.src][e.dst] = true;
    // The intermediate node k must be the outermost loop. After its round, r covers the paths
    // whose inner nodes are all at most k; with k further in, paths that need several intermediate
    // nodes could be missed.
    for (uint64_t k = 0; k < n; ++k)
        for (uint64_t i = 0; i < n; ++i)
            if (r[i][k])
                for (uint64_t j = 0; j < n; ++j)
                    if (r[k][j]) r[i][j] = true;
    return r;
}

// Groups positions by id and then forgets the ids, which gives the same shape as weak_partition.
// The numbering is checked separately.
std::set<std::set<uint64_t>> partition_of(const U64s& ids) {
    std::map<uint64_t, std::set<uint64_t>> groups;
    for (uint64_t i = 0; i < ids.size(); ++i) groups[ids[i]].insert(i);
    std::set<std::set<uint64_t>> out;
    for (auto& [id, g] : groups) out.insert(g);
    return out;
}

TEST(Components, RandomGraphsAgainstReferences) {
    const uint64_t seed = testing::soak_seed(51);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(200, 30); ++round) {
        const uint64_t n = std::uniform_int_distribution<uint64_t>(0, 40)(rng);
        const std::vector<Edge> edges = round % 2 ? graph_testing::random_edges(rng, n, n + n / 2)
                                                  : graph_testing::gnp_edges(rng, n, 0.05);
        const U64s weak = wcc_of(n, edges);
        EXPECT_EQ(partition_of(weak), weak_partition(n, edges));
        // Numbered by each component's first node.
        uint64_t next = 0;
        // `next` is the lowest id not yet seen. Ids {0, 1, 0} pass, as a new id is always the next
        // one; {0, 2} fails at the second node, because 2 is not below 1.
        for (uint64_t i = 0; i < n; ++i) {
            if (weak[i] == next) ++next;
            EXPECT_LT(weak[i], next);
        }
        // Checked for each ordered pair: ids must be equal exactly when each node reaches the
        // other, so both a wrong merge and a wrong split are caught.
        const U64s strong = scc_of(n, edges);
        const auto r = reach(n, edges);
        for (uint64_t a = 0; a < n; ++a)
            for (uint64_t b = 0; b < n; ++b) EXPECT_EQ(strong[a] == strong[b], r[a][b] && r[b][a]);
        // A component closes before any component that reaches it.
        for (const Edge& e : edges)
            if (strong[e.src] != strong[e.dst]) {
                // An edge between two components means that the source's component reaches the
                // target's, so the target's must have closed earlier and hold the smaller id.
                EXPECT_LT(strong[e.dst], strong[e.src]);
            }
        const std::set<uint64_t> ids(strong.begin(), strong.end());
        // With no gaps, the number of distinct ids is the largest id plus one. The empty case is
        // split off because an empty set has no last element to dereference.
        EXPECT_EQ(ids.size(), ids.empty() ? 0 : *ids.rbegin() + 1) << "ids are dense";
    }
}

TEST(Components, MillionNodePathNeedsNoStack) {
    // A search that recursed once per node would go a million calls deep on this path, so both
    // algorithms have to keep their pending work off the call stack.
    const uint64_t n = 1'000'000;
    Projection p;
    // Ids made directly: parsing a million texts would dominate the test under the sanitizer.
    auto id = [](uint64_t i) {
        NodeId x;
        // Writes i into the last eight bytes, most significant first, so byte order follows
        // numeric order: 258 puts 1 in byte 14 and 2 in byte 15.
        for (int b = 0; b < 8; ++b) x.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
        return x;
    };
    // Nodes come into being as ends of edges. The ids rise along the path, in byte order as well
    // as in order of first appearance, and the checks below use i as the node's position.
    for (uint64_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(p.add_edge(id(i), id(i + 1), std::nullopt).ok());
    p.finish();
    auto strong = scc(p, kNever);
    ASSERT_TRUE(strong.ok());
    ASSERT_TRUE(strong->has_value());
    // The far end closes first.
    EXPECT_EQ((**strong)[n - 1], 0u);
    EXPECT_EQ((**strong)[0], n - 1);
    auto weak = wcc(p, kNever);
    ASSERT_TRUE(weak);
    EXPECT_EQ(std::count(weak->begin(), weak->end(), 0u), static_cast<ptrdiff_t>(n));
}

TEST(Degree, EdgeCases) {
    struct Case {
        const char* what;
        uint64_t n;
        std::vector<Edge> edges;
        U64s in, out;
    };
    // Degrees count edges, not distinct neighbours and not weight: two parallel edges give 2, and
    // edges weighing 0.0 or -3.0 still count as one each.
    const std::vector<Case> cases = {
        {"empty", 0, {}, {}, {}},
        {"isolated node", 1, {}, {0}, {0}},
        {"a -> b, a -> c", 3, {{0, 1}, {0, 2}}, {0, 1, 1}, {2, 0, 0}},
        {"parallel edges count twice", 2, {{0, 1}, {0, 1}}, {0, 2}, {2, 0}},
        {"self-loop counts once each side", 1, {{0, 0}}, {1}, {1}},
        {"weights change nothing", 2, {{0, 1, 0.0}, {1, 0, -3.0}}, {1, 1}, {1, 1}},
    };
    for (const auto& c : cases) {
        auto d = degree(make_projection(c.n, c.edges), kNever);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->in, c.in) << c.what;
        EXPECT_EQ(d->out, c.out) << c.what;
    }
}

// Reference PageRank: the Part's loop, written over ordered maps and the edge list.
std::vector<double> reference_pagerank(uint64_t n, const std::vector<Edge>& edges, const PageRankOptions& o) {
    if (n == 0) return {};
    std::map<uint64_t, std::vector<std::pair<uint64_t, double>>> adj;
    // An edge without a weight counts as 1.0. The list keeps the order of the edges, which sets
    // the order of the additions below.
    for (const Edge& e : edges) adj[e.src].emplace_back(e.dst, e.weight.value_or(1.0));
    auto out_weight = [&](uint64_t u) {
        double w = 0.0;
        // Negative weights add nothing to the total, matching the later test that lets only
        // positive weights pass a share on.
        for (auto& [t, x] : adj[u]) w += std::max(x, 0.0);
        return w;
    };
    std::vector<double> prev(n, 1.0 / static_cast<double>(n));
    if (o.max_iterations == 0) return prev;
    const double base = (1.0 - o.damping) / static_cast<double>(n);
    for (uint64_t it = 1;; ++it) {
        double dangling = 0.0;
        // Written as "not greater than zero" so that a total that is not a number also makes the
        // node dangling, along with nodes that have no edges or only weights of zero or less.
        for (uint64_t u = 0; u < n; ++u)
            if (!(out_weight(u) > 0)) dangling += prev[u];
        // The grouping is part of the reference: floating-point results depend on it, and the test
        // compares exactly. For two nodes, damping 0.85 and dangling 0.5, this gives 0.425 / 2 +
        // 0.075 = 0.2875.
        std::vector<double> next(n, ((dangling * o.damping) / static_cast<double>(n)) + base);
        // Shares are added by source node and then in edge order. Another order could round
        // differently and break the exact comparison.
        for (uint64_t u = 0; u < n; ++u) {
            const double w = out_weight(u);
            if (!(w > 0)) continue;
            const double f = (prev[u] * o.damping) / w;
            for (auto& [t, x] : adj[u])
                if (x > 0) next[t] += x * f;
        }
        double change = 0.0;
        for (uint64_t u = 0; u < n; ++u) change += std::fabs(next[u] - prev[u]);
        prev = next;
        // The comparison is strict, so a tolerance of 0.0 never stops early and the loop runs to
        // max_iterations. A change that is not a number never satisfies it either, which leaves
        // the iteration count as the bound.
        if (o.tolerance > change || it == o.max_iterations) break;
    }
    return prev;
}

TEST(PageRank, EdgeCases) {
    EXPECT_EQ(*pagerank(make_projection(0, {}), {}, kNever), std::vector<double>{});
    EXPECT_EQ(*pagerank(make_projection(4, {{0, 1}}), {0.85, 0, 1e-6}, kNever), std::vector<double>(4, 0.25));
    // A lone node is dangling and hands its whole score back to itself: 0.85 + 0.15 = 1.
    EXPECT_EQ(*pagerank(make_projection(1, {}), {}, kNever), std::vector<double>{1.0});
    // The two-node example: b is dangling, D = 0.5, every node starts at 0.2875, a gives b 0.425.
    auto two = *pagerank(make_projection(2, {{0, 1, 1.0}}), {0.85, 1, 1e-6}, kNever);
    EXPECT_NEAR(two[0], 0.2875, 1e-12);
    EXPECT_NEAR(two[1], 0.7125, 1e-12);
    // Edges weighing nothing pass nothing: a's only edge weighs 0, so a is dangling like b.
    auto flat = *pagerank(make_projection(2, {{0, 1, 0.0}, {0, 1, -2.0}}), {0.85, 5, 0.0}, kNever);
    EXPECT_EQ(flat[0], 0.5);
    EXPECT_EQ(flat[1], 0.5);
    // Weights scale the shares: b gets three times c's share of a.
    auto shares = *pagerank(make_projection(3, {{0, 1, 3.0}, {0, 2, 1.0}}), {0.85, 1, 1e-6}, kNever);
    // Node a has no incoming edge, so its score is exactly the amount each node starts the
    // iteration with. Subtracting it leaves just what came over the edges: 0.2125 for b and about
    // 0.0708 for c.
    const double start = shares[0];
    EXPECT_NEAR(shares[1] - start, 3 * (shares[2] - start), 1e-15);
    // A directed 3-cycle stays uniform.
    const auto cycle = *pagerank(make_projection(3, {{0, 1}, {1, 2}, {2, 0}}), {}, kNever);
    for (double s : cycle) EXPECT_NEAR(s, 1.0 / 3, 1e-12);
}

TEST(PageRank, BitIdenticalToTheReferenceLoop) {
    const uint64_t seed = testing::soak_seed(5112);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // The third set has tolerance 0.0 and so runs all 20 iterations. The last has damping above 1,
    // which makes the base share negative and takes the loop outside its usual range.
    const std::vector<PageRankOptions> options = {{0.85, 100, 1e-6}, {0.5, 100, 1e-9}, {0.85, 20, 0.0}, {1.5, 30, 1e-6}};
    for (int round = 0; round < testing::soak_rounds(60, 12); ++round) {
        const uint64_t n = std::uniform_int_distribution<uint64_t>(1, 80)(rng);
        std::vector<Edge> edges = round % 3 == 0   ? graph_testing::preferential_edges(rng, n, 2)
                                  : round % 3 == 1 ? graph_testing::gnp_edges(rng, n, 0.04)
                                                   : graph_testing::random_edges(rng, n, 2 * n);
        for (const auto& o : options) {
            const auto got = *pagerank(make_projection(n, edges), o, kNever);
            const auto want = reference_pagerank(n, edges, o);
            ASSERT_EQ(got.size(), want.size());
            for (uint64_t i = 0; i < n; ++i) {
                // NaN is unequal to itself, so it needs its own check. Other scores are compared
                // for exact equality, not closeness.
                if (std::isnan(want[i])) {
                    EXPECT_TRUE(std::isnan(got[i]));
                } else {
                    EXPECT_EQ(got[i], want[i]) << "node " << i << " damping " << o.damping;
                }
            }
            if (o.damping <= 1.0) {
                double sum = 0;
                for (double s : got) sum += s;
                // Each iteration keeps the total: edges pass on the damped score of nodes with
                // outgoing weight, the dangling term spreads the damped rest, and the base adds 1
                // - damping. Only rounding moves the sum away from 1.
                EXPECT_NEAR(sum, 1.0, 1e-9);
            }
        }
    }
}

// Reference label propagation: a transcription of the Part over ordered maps.
U64s reference_label_propagation(uint64_t n, const std::vector<Edge>& edges, uint64_t max_iterations) {
    // Sets of neighbours in both directions, without the node itself. This is where direction,
    // parallel edges, loops and weights stop mattering.
    std::vector<std::set<uint64_t>> nbr(n);
    for (const Edge& e : edges)
        if (e.src != e.dst) {
            nbr[e.src].insert(e.dst);
            nbr[e.dst].insert(e.src);
        }
    U64s label(n);
    for (uint64_t i = 0; i < n; ++i) label[i] = i;
    for (uint64_t pass = 0; pass < max_iterations; ++pass) {
        bool changed = false;
        // Labels change in place, so later nodes of the same pass already see them. In a triangle,
        // node 0 takes label 1, node 1 keeps 1 and node 2 takes 1, all in the first pass.
        for (uint64_t i = 0; i < n; ++i) {
            if (nbr[i].empty()) continue;
            std::map<uint64_t, uint64_t> counts;
            for (uint64_t j : nbr[i]) ++counts[label[j]];
            uint64_t c = 0;
            for (auto& [l, k] : counts) c = std::max(c, k);
            // A node keeps its label when it ties for most frequent. If no neighbour has that
            // label, the lookup adds a zero entry, which cannot equal c because a node with
            // neighbours has c of at least 1.
            if (counts[label[i]] == c) continue;
            // The map runs in ascending order, so the first label that reaches the top count is
            // the smallest of those tied.
            for (auto& [l, k] : counts)
                if (k == c) {
                    if (l != label[i]) changed = true;
                    label[i] = l;
                    break;
                }
        }
        if (!changed) break;
    }
    std::map<uint64_t, uint64_t> ids;
    U64s out(n);
    // Renumbers labels by first appearance: {1, 1, 2} becomes {0, 0, 1}. Emplacing a label already
    // present changes nothing and returns the id it was given first.
    for (uint64_t i = 0; i < n; ++i) out[i] = ids.emplace(label[i], ids.size()).first->second;
    return out;
}

TEST(LabelPropagation, EdgeCases) {
    struct Case {
        const char* what;
        uint64_t n;
        std::vector<Edge> edges;
        uint64_t max_iterations;
        U64s communities;
    };
    const std::vector<Case> cases = {
        {"empty", 0, {}, 10, {}},
        {"max_iterations 0: own community", 3, {{0, 1}, {1, 2}}, 0, {0, 1, 2}},
        {"isolated node keeps its own", 3, {{0, 1}}, 10, {0, 0, 1}},
        {"triangle ends in one community", 3, {{0, 1}, {1, 2}, {2, 0}}, 10, {0, 0, 0}},
        {"two nodes, one edge", 2, {{0, 1}}, 10, {0, 0}},
        {"direction, weights, parallels, loops change nothing", 3,
         {{1, 0, 5.0}, {2, 1}, {0, 2, -1.0}, {0, 2}, {1, 1}}, 10, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*label_propagation(make_projection(c.n, c.edges), c.max_iterations, kNever), c.communities) << c.what;
    }
}

TEST(LabelPropagation, AgreesWithATranscription) {
    const uint64_t seed = testing::soak_seed(5114);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(200, 40); ++round) {
        const uint64_t n = std::uniform_int_distribution<uint64_t>(0, 60)(rng);
        auto edges = round % 2 ? graph_testing::preferential_edges(rng, n, 2) : graph_testing::random_edges(rng, n, n);
        const uint64_t iterations = std::uniform_int_distribution<uint64_t>(0, 12)(rng);
        const auto p = make_projection(n, edges);
        const U64s got = *label_propagation(p, iterations, kNever);
        EXPECT_EQ(got, reference_label_propagation(n, edges, iterations));
        // After convergence every node's label is among its neighbours' most frequent.
        const U64s settled = *label_propagation(p, 1000, kNever);
        const NeighborSets sets = undirected_neighbor_sets(p);
        for (uint32_t i = 0; i < n; ++i) {
            if (sets.size_of(i) == 0) continue;
            std::map<uint64_t, uint64_t> counts;
            for (uint32_t j : sets.of(i)) ++counts[settled[j]];
            uint64_t best = 0;
            for (auto& [l, k] : counts) best = std::max(best, k);
            EXPECT_EQ(counts[settled[i]], best) << "node " << i;
        }
    }
}

TEST(TriangleCount, EdgeCases) {
    struct Case {
        const char* what;
        uint64_t n;
        std::vector<Edge> edges;
        U64s triangles;
        std::vector<double> coefficients;
        uint64_t total;
    };
    // A coefficient is the node's triangles divided by the pairs of its neighbours. In the
    // complete graph on four, each node has three neighbours, three pairs and three triangles,
    // hence 1.0. The total is 4, not 12, as each triangle is counted once there but at three
    // corners in the per-node list.
    const std::vector<Case> cases = {
        {"empty", 0, {}, {}, {}, 0},
        {"3-cycle", 3, {{0, 1}, {1, 2}, {2, 0}}, {1, 1, 1}, {1.0, 1.0, 1.0}, 1},
        {"mixed directions", 3, {{0, 1}, {2, 1}, {0, 2}}, {1, 1, 1}, {1.0, 1.0, 1.0}, 1},
        {"complete on four", 4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}, {3, 3, 3, 3}, {1.0, 1.0, 1.0, 1.0}, 4},
        {"star", 4, {{0, 1}, {0, 2}, {0, 3}}, {0, 0, 0, 0}, {0.0, 0.0, 0.0, 0.0}, 0},
        {"open wedge", 3, {{0, 1}, {0, 2}}, {0, 0, 0}, {0.0, 0.0, 0.0}, 0},
        {"parallels, reversals and loops change nothing", 3,
         {{0, 1}, {1, 0}, {0, 1}, {1, 2}, {2, 0}, {2, 2}, {0, 0}}, {1, 1, 1}, {1.0, 1.0, 1.0}, 1},
        {"isolated node", 4, {{0, 1}, {1, 2}, {2, 0}}, {1, 1, 1, 0}, {1.0, 1.0, 1.0, 0.0}, 1},
    };
    for (const auto& c : cases) {
        auto t = triangle_count(make_projection(c.n, c.edges), kNever);
        ASSERT_TRUE(t) << c.what;
        EXPECT_EQ(t->triangles, c.triangles) << c.what;
        EXPECT_EQ(t->coefficients, c.coefficients) << c.what;
        EXPECT_EQ(t->total, c.total) << c.what;
    }
}

TEST(TriangleCount, AgreesWithBruteForce) {
    const uint64_t seed = testing::soak_seed(5109);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(100, 20); ++round) {
        const uint64_t n = std::uniform_int_distribution<uint64_t>(0, 50)(rng);
        auto edges = round % 2 ? graph_testing::preferential_edges(rng, n, 3) : graph_testing::gnp_edges(rng, n, 0.15);
        std::vector<std::vector<bool>> adj(n, std::vector<bool>(n, false));
        for (const Edge& e : edges)
            if (e.src != e.dst) adj[e.src][e.dst] = adj[e.dst][e.src] = true;
        U64s want(n, 0);
        uint64_t total = 0;
        // Taking a < b < c visits each triple of nodes once, so a triangle adds one to the total
        // and one to each corner.
        for (uint64_t a = 0; a < n; ++a)
            for (uint64_t b = a + 1; b < n; ++b)
                for (uint64_t c = b + 1; c < n; ++c)
                    if (adj[a][b] && adj[b][c] && adj[a][c]) {
                        ++want[a], ++want[b], ++want[c], ++total;
                    }
        auto t = *triangle_count(make_projection(n, edges), kNever);
        EXPECT_EQ(t.triangles, want);
        EXPECT_EQ(t.total, total);
        for (uint64_t i = 0; i < n; ++i) {
            const double d = static_cast<double>(std::count(adj[i].begin(), adj[i].end(), true));
            // Fewer than two neighbours form no pair, and the guard avoids dividing by zero. With
            // two neighbours and one triangle the result is 2 * 1 / (2 * 1) = 1.
            const double c = d < 2 ? 0.0 : 2.0 * static_cast<double>(want[i]) / (d * (d - 1));
            EXPECT_NEAR(t.coefficients[i], c, 1e-12);
        }
    }
}

TEST(Algorithms, StopWhenTheDeadlineHasPassed) {
    const Deadline passed(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    // 5,000 nodes on a path: more steps than one check interval in every algorithm.
    std::vector<Edge> path;
    for (uint64_t i = 0; i + 1 < 5000; ++i) path.push_back({i, i + 1});
    const Projection p = make_projection(5000, path);
    EXPECT_FALSE(wcc(p, passed));
    auto s = scc(p, passed);
    // Being stopped is not an error: the outer result stays ok and just the inner value is
    // missing. The outer layer has to be checked first, before it is dereferenced.
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(*s);
    EXPECT_FALSE(degree(p, passed));
    EXPECT_FALSE(pagerank(p, {}, passed));
    EXPECT_FALSE(label_propagation(p, 10, passed));
    // A path has no triangles, so this algorithm gets a complete graph instead: 40 nodes give 780
    // edges and 9,880 triangles, plenty of steps from few nodes.
    std::vector<Edge> dense;
    for (uint64_t a = 0; a < 40; ++a)
        for (uint64_t b = a + 1; b < 40; ++b) dense.push_back({a, b});
    EXPECT_FALSE(triangle_count(make_projection(40, dense), passed));
    // Below one interval the checks are never reached; with no iterations PageRank never asks.
    const Projection small = make_projection(3, {{0, 1}, {1, 2}});
    EXPECT_TRUE(wcc(small, passed));
    EXPECT_TRUE(degree(small, passed));
    EXPECT_TRUE(pagerank(small, {0.85, 0, 1e-6}, passed));
}

}  // namespace
}  // namespace korvel::algo
