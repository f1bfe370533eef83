// The projection over a session's snapshot: node and edge selection, order, direction, weights,
// refusals and the deadline, and a model check over random graphs split between tables and
// memtable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "graph/algo/projection.h"
#include "graph_test_util.h"
#include "soak.h"
#include "storage/flush/check_counter.h"
#include "storage/read/snapshot.h"

namespace korvel::algo {
namespace {

using graph_testing::Edge;
using graph_testing::checks_of;
using graph_testing::GraphSession;
using graph_testing::node_id;

const Deadline kNoDeadline;

Projection build(const Snapshot& s, const ProjectionOptions& o = {}) {
    auto p = build_projection(s, o, kNoDeadline);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(*p) : Projection();
}

std::string projection_refusal(const Snapshot& s, const ProjectionOptions& o) {
    auto p = build_projection(s, o, kNoDeadline);
    EXPECT_FALSE(p.ok());
    if (p.ok()) return "";
    const auto* e = p.error().get_if<exec_error::Eval>();
    return e ? e->error.message : p.error().message();
}

// Each node's entries as (source number, target number, weight), in list order.
using Entry = std::tuple<uint64_t, uint64_t, double>;
uint64_t number(const NodeId& id) { return std::stoull(id.to_string().substr(24)); }
std::vector<Entry> entries(const Projection& p) {
    std::vector<Entry> out;
    for (uint32_t u = 0; u < p.node_count(); ++u) {
        const auto t = p.targets(u);
        const auto w = p.weights(u);
        for (size_t e = 0; e < t.size(); ++e) out.emplace_back(number(p.nodes()[u]), number(p.nodes()[t[e]]), w[e]);
    }
    return out;
}
std::vector<uint64_t> numbers(const Projection& p) {
    std::vector<uint64_t> out;
    for (const NodeId& id : p.nodes()) out.push_back(number(id));
    return out;
}

TEST(NodeIndex, FindsEveryPositionAndNothingElse) {
    std::vector<NodeId> ids;
    NodeIndex index;
    for (uint64_t i = 0; i < 5000; ++i) {
        ids.push_back(node_id(i * 7));
        index.insert(ids, static_cast<uint32_t>(i));
    }
    for (uint64_t i = 0; i < 5000; ++i) {
        EXPECT_EQ(index.find(ids, node_id(i * 7)), i);
        if (i % 7 != 0) {
            EXPECT_EQ(index.find(ids, node_id(i)), NodeIndex::kNone);
        }
    }
    // Each index draws keys of its own.
    const HashKeys a = HashKeys::fresh(), b = HashKeys::fresh();
    EXPECT_NE(hash_node_id(ids[1], a), hash_node_id(ids[1], b));
}

TEST(Projection, NoOptionsTakesLiveNodesInIdOrderThenDanglingEndpoints) {
    GraphSession g;
    for (uint64_t i : {5, 1, 3}) g.node(i);
    g.edge("E", 5, 1);
    g.commit();
    g.flush();
    g.node(2);
    g.edge("E", 3, 9);  // 9 has no node record
    g.edge("F", 2, 7);  // nor has 7
    ASSERT_TRUE(g.session().tombstone_node(node_id(1)).ok());
    g.commit();
    const Projection p = build(g.session().snapshot());
    // 1 was tombstoned after its flush; it comes back as the target of 5 -> 1 after the live
    // ones, in edge order: type E before F, each type by source.
    EXPECT_EQ(numbers(p), (std::vector<uint64_t>{2, 3, 5, 9, 1, 7}));
    EXPECT_EQ(entries(p), (std::vector<Entry>{{2, 7, 1.0}, {3, 9, 1.0}, {5, 1, 1.0}}));
}

TEST(Projection, NewestVersionWinsAndTheMemtableWinsTies) {
    GraphSession g;
    g.node(1);
    g.node(2);
    g.node(3);
    g.commit();
    g.flush();
    const Snapshot base = g.session().snapshot();
    // Table rows have LSNs 1..3; the hand-made memtable tombstones 1 below its table LSN, 2 at
    // an equal LSN and 3 above it.
    const auto lsn_of = [&](uint64_t i) {
        auto rec = base.lookup_node_by_id(node_id(i));
        return (*rec)->lsn;
    };
    Memtable m;
    m.insert(MemKey::node(node_id(1)), MemEntry{lsn_of(1) - 1, nullptr});
    m.insert(MemKey::node(node_id(2)), MemEntry{lsn_of(2), nullptr});
    m.insert(MemKey::node(node_id(3)), MemEntry{lsn_of(3) + 1, nullptr});
    const Snapshot s(base.manifest_state(), std::make_shared<const Memtable>(std::move(m)), base.store());
    EXPECT_EQ(numbers(build(s)), (std::vector<uint64_t>{1}));
}

TEST(Projection, LabelsSelectNodesAndDropEdgesLeavingThem) {
    GraphSession g;
    g.node(1, {"A"});
    g.node(2, {"B"});
    g.node(3, {"A", "B"});
    g.edge("E", 1, 2);
    g.edge("E", 1, 3);
    g.edge("E", 3, 8);
    g.commit();
    g.flush();
    g.node(4, {"A"});
    g.edge("E", 4, 1);
    g.commit();
    const Snapshot s = g.session().snapshot();
    ProjectionOptions o;
    o.labels = {{"A"}};
    const Projection p = build(s, o);
    const std::vector<uint64_t> nodes = numbers(p);
    const std::vector<Entry> kept = entries(p);
    EXPECT_EQ(std::set<uint64_t>(nodes.begin(), nodes.end()), (std::set<uint64_t>{1, 3, 4}));
    EXPECT_EQ(std::set<Entry>(kept.begin(), kept.end()), (std::set<Entry>{{1, 3, 1.0}, {4, 1, 1.0}}));
    o.labels = {{"B", "A", "B"}};  // a label named twice is scanned twice: nodes stay unique
    EXPECT_EQ(build(s, o).node_count(), 4u);
    o.labels = {{"A", "Nope"}};
    EXPECT_EQ(projection_refusal(s, o), "unknown label `Nope` in algo projection (known: A, B)");
}

TEST(Projection, DirectionsWeightsAndEdgeTypes) {
    GraphSession g;
    g.node(1);
    g.node(2);
    g.edge("E", 1, 2, {{"weight", Value::i64(3)}});
    g.edge("E", 2, 1, {{"weight", Value::str("3")}});
    g.edge("L", 1, 1, {{"weight", Value::f64(0.5)}});
    g.commit();
    const Snapshot s = g.session().snapshot();
    struct Case {
        const char* what;
        ProjectionDirection direction;
        std::optional<std::vector<std::string>> types;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"natural", ProjectionDirection::Natural, {}, {{1, 2, 3.0}, {1, 1, 0.5}, {2, 1, 1.0}}},
        {"reverse", ProjectionDirection::Reverse, {}, {{1, 2, 1.0}, {1, 1, 0.5}, {2, 1, 3.0}}},
        {"undirected: a self-loop gives one entry", ProjectionDirection::Undirected, {},
         {{1, 2, 3.0}, {1, 2, 1.0}, {1, 1, 0.5}, {2, 1, 3.0}, {2, 1, 1.0}}},
        {"a type named twice adds its edges twice", ProjectionDirection::Natural, {{"E", "E"}},
         {{1, 2, 3.0}, {1, 2, 3.0}, {2, 1, 1.0}, {2, 1, 1.0}}},
    };
    for (const auto& c : cases) {
        ProjectionOptions o;
        o.direction = c.direction;
        o.edge_types = c.types;
        EXPECT_EQ(entries(build(s, o)), c.entries) << c.what;
    }
    ProjectionOptions o;
    o.edge_types = {{"E", "Nope"}};
    EXPECT_EQ(projection_refusal(s, o), "unknown edge type `Nope` in algo projection (known: E, L)");

    // A type the schema declares but no edge has is accepted and adds nothing.
    LoadedManifest declared = s.manifest_state();
    declared.manifest.schema.edge_types.emplace("D", EdgeTypeDef{"D", "N", "N", {}});
    const Snapshot with_schema(declared, s.memtable(), s.store());
    o.edge_types = {{"D"}};
    EXPECT_EQ(build(with_schema, o).edge_count(), 0u);
}

TEST(Projection, DeadlinePassedDuringTheReadsIsTheQueryTimeout) {
    GraphSession g;
    g.node(1, {"A"});
    g.edge("E", 1, 1);
    g.commit();
    g.flush();
    const Snapshot s = g.session().snapshot();
    const Deadline passed(nullptr, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    for (bool labels : {false, true}) {
        ProjectionOptions o;
        if (labels) o.labels = {{"A"}};
        auto p = build_projection(s, o, passed);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().message(), "query exceeded the configured timeout");
    }
    // The read context's own deadline counts the same.
    ReadContext context;
    context.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    auto p = build_projection(s, {}, Deadline(&context, std::nullopt));
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is<exec_error::Timeout>());
}

// Nodes 0 .. n-1 labelled A, each with an edge of type E to a node 7 further on (mod n),
// flushed in one table each, and a few more edges left in the memtable.
void load_ring(GraphSession& g, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) g.node(i, {"A"});
    for (uint64_t i = 0; i < n; ++i) g.edge("E", i, (i + 7) % n);
    g.commit();
    g.flush();
    for (uint64_t i = 0; i < 5; ++i) g.edge("E", i, i + 1);
    g.commit();
}

// Each pass over the nodes or edges, in the reads below and in the build itself, checks the
// read's limits at least once per 4,096 of them, so a cancel is seen before the pass ends.
TEST(Projection, EveryPassOverTheGraphChecksAsItGoes) {
    constexpr uint64_t kNodes = 40000, kStride = 4096;
    GraphSession g;
    load_ring(g, kNodes);
    const Snapshot s = g.session().snapshot();
    ProjectionOptions nodes_only;
    nodes_only.labels = {{"A"}};
    nodes_only.edge_types = std::vector<std::string>{};
    ProjectionOptions with_edges = nodes_only;
    with_edges.edge_types = {{"E"}};
    const ReadContext context;
    auto built = [&](const ProjectionOptions& o) {
        return [&, o] { EXPECT_TRUE(build_projection(s, o, Deadline(&context, std::nullopt)).ok()); };
    };
    const uint64_t label_scan = checks_of([&] { EXPECT_TRUE(s.scan_label_with(std::vector<std::string>{}, "A", {}).ok()); });
    const uint64_t edge_scan = checks_of([&] { EXPECT_TRUE(s.scan_edges_with_properties("E").ok()); });
    const uint64_t projected_nodes = checks_of(built(nodes_only));
    const uint64_t projected_edges = checks_of(built(with_edges));
    struct Case {
        const char* pass;
        uint64_t checks;
    };
    const Case cases[] = {
        {"label scan, property pages", label_scan},
        {"label scan, whole table", checks_of([&] { EXPECT_TRUE(s.scan_label("A").ok()); })},
        {"all nodes", checks_of([&] { EXPECT_TRUE(s.scan_all_nodes(std::vector<std::string>{}, {}).ok()); })},
        {"nodes added to the projection", projected_nodes - label_scan},
        {"edges added to the projection", projected_edges - projected_nodes - edge_scan},
    };
    for (const auto& [pass, checks] : cases) EXPECT_GE(checks, kNodes / kStride) << pass;
}

// A build cut at any of its checks reports the cancellation and holds nothing after it (the
// leak check sees the rest); the next build over the same snapshot is the whole projection.
TEST(Projection, CancelledAtAnyCheckThenBuiltWhole) {
    GraphSession g;
    load_ring(g, 5000);
    const Snapshot s = g.session().snapshot();
    ProjectionOptions by_label;
    by_label.labels = {{"A"}};
    by_label.direction = ProjectionDirection::Undirected;
    for (const ProjectionOptions& o : {ProjectionOptions{}, by_label}) {
        SCOPED_TRACE(o.labels ? "by label" : "all nodes");
        const Projection whole = build(s, o);
        const uint64_t cancelled = graph_testing::cut_at_every_check(
            [&](ReadContext& context) { return build_projection(s, o, Deadline(&context, std::nullopt)); },
            [&](const auto& p) { EXPECT_EQ(entries(*p), entries(whole)); },
            [&] { EXPECT_EQ(entries(build(s, o)), entries(whole)); });
        EXPECT_GE(cancelled, 5000u / 4096);
    }
}

TEST(Projection, MatchesAModelOfRandomWrites) {
    const uint64_t seed = testing::soak_seed(5102);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(10, 3); ++round) {
        GraphSession g;
        std::map<uint64_t, bool> live;
        std::map<std::pair<uint64_t, uint64_t>, double> edges;  // live E edges by (src, dst)
        std::uniform_int_distribution<uint64_t> pick(0, 59);
        for (int step = 0; step < 3; ++step) {
            for (int w = 0; w < 60; ++w) {
                const uint64_t a = pick(rng), b = pick(rng);
                switch (rng() % 4) {
                    case 0:
                        g.node(a);
                        live[a] = true;
                        break;
                    case 1:
                        ASSERT_TRUE(g.session().tombstone_node(node_id(a)).ok());
                        live[a] = false;
                        break;
                    case 2: {
                        const double w8 = static_cast<double>(rng() % 10 + 1);
                        g.edge("E", {a, b, w8});
                        edges[{a, b}] = w8;
                        break;
                    }
                    default:
                        ASSERT_TRUE(g.session().tombstone_edge("E", node_id(a), node_id(b)).ok());
                        edges.erase({a, b});
                }
            }
            g.commit();
            if (step < 2) g.flush();
        }
        const Projection p = build(g.session().snapshot());
        std::vector<uint64_t> want_nodes;
        for (auto& [id, alive] : live)
            if (alive) want_nodes.push_back(id);
        std::set<uint64_t> seen(want_nodes.begin(), want_nodes.end());
        std::vector<Entry> want_entries;
        for (auto& [key, w] : edges) {
            for (uint64_t end : {key.first, key.second})
                if (seen.insert(end).second) want_nodes.push_back(end);
            want_entries.emplace_back(key.first, key.second, w);
        }
        EXPECT_EQ(numbers(p), want_nodes);
        std::vector<Entry> got = entries(p);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want_entries);
    }
}

}  // namespace
}  // namespace korvel::algo
