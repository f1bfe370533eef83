// CALL statements through the procedure dispatch over a session's snapshot: the worked examples,
// routing and refusals, YIELD, row orders (NaN included) and the deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "core/query_deadline.h"
#include "graph/algo/components.h"
#include "graph/algo/degree.h"
#include "graph/algo/fast_rp.h"
#include "graph/algo/pagerank.h"
#include "graph/algo/projection.h"
#include "graph/algo/result_order.h"
#include "graph/algo/shortest_path.h"
#include "storage/flush/check_counter.h"
#include "query/exec/walker/output_columns.h"
#include "graph_test_util.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {
namespace {

using graph_testing::call_error;
using graph_testing::checks_of;
using graph_testing::GraphSession;
using graph_testing::node_id;
using graph_testing::run_call;

// Rows as text: each binding "name=value" in the row's (ascending) order, node ids by number.
std::vector<std::string> show(const ExecResult<std::vector<Row>>& rows) {
    // The message is read only on failure, since error() belongs to a failed result. A failed call
    // is recorded here and then shown as no lines, so a caller that expects rows fails on its own
    // comparison too.
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const Row& row : *rows) {
        std::string line;
        for (const auto& [name, v] : row) {
            if (!line.empty()) line += " ";
            line += name + "=";
            if (const NodeValue* n = v.get_if<NodeValue>()) {
                // Procedures hand back bare node references: a row's node carries its id, with
                // labels and properties left empty. Checking it here covers every test that prints
                // rows through this function.
                EXPECT_TRUE(n->labels.empty() && n->properties.empty());
                // The text from offset 24 on is the id's last group. Read as a decimal number it
                // loses its leading zeros, so node_id(3) prints as 3.
                line += std::to_string(std::stoull(n->id.to_string().substr(24)));
            } else if (const double* f = v.get_if<double>()) {
                char buf[32];
                // Ten significant digits with trailing zeros dropped: 0.5 prints as "0.5" and 1.0
                // as "1". Expected lines can therefore hold scores as short text, while integers
                // keep the "Integer(n)" form of debug().
                std::snprintf(buf, sizeof buf, "%.10g", *f);
                line += buf;
            } else {
                line += v.debug();
            }
        }
        out.push_back(line);
    }
    return out;
}

using Lines = std::vector<std::string>;

// graph(nodes, edges) of the worked examples: nodes labelled N, edges of type E, committed.
struct Graph {
    GraphSession g;
    // Nodes are committed and flushed before the edges are written, so a graph built with nodes
    // has them in a table and its edges still in the memtable. Nodes a test adds after
    // construction miss this flush, and the tests on memtable-only graphs depend on that.
    Graph(const std::vector<uint64_t>& nodes, const std::vector<graph_testing::Edge>& edges, bool flush_nodes = true) {
        for (uint64_t n : nodes) g.node(n);
        g.commit();
        if (flush_nodes) g.flush();
        for (const auto& e : edges) g.edge("E", e);
        g.commit();
    }
    // Takes a fresh snapshot on each call. A test that commits more data has to call it again to
    // see that data; a snapshot it already holds stays as it was.
    Snapshot snapshot() { return g.session().snapshot(); }
};

// Small graphs whose results can be worked out by hand, compared as whole rows so that values,
// column names and row order are pinned together.
TEST(CallProcedure, WorkedExamples) {
    {
        Graph wcc({1, 2, 3}, {{3, 1, {}}});
        // Components are numbered by first appearance: node 1 opens 0 and brings 3 with it, node 2
        // opens 1. Rows go by component and then id, which puts node 3 ahead of node 2.
        EXPECT_EQ(show(run_call(wcc.snapshot(), "CALL algo.wcc() YIELD node_id, component")),
                  (Lines{"component=Integer(0) node_id=1", "component=Integer(0) node_id=3",
                         "component=Integer(1) node_id=2"}));
    }
    {
        Graph scc({1, 2}, {{1, 2, {}}});
        // The bare name works without the namespace. Node 2 has no way out and gets the lower
        // number, so with rows ordered by component it comes before node 1.
        EXPECT_EQ(show(run_call(scc.snapshot(), "CALL scc()")),
                  (Lines{"component=Integer(0) node_id=2", "component=Integer(1) node_id=1"}));
    }
    {
        Graph degree({1, 2, 3, 4}, {{1, 2, {}}, {1, 3, {}}});
        // Rows go by total degree, highest first, and ties by id: node 1 has 2, nodes 2 and 3 have
        // 1 each, the isolated node 4 has 0 and still gets a row.
        EXPECT_EQ(show(run_call(degree.snapshot(), "CALL algo.degree() YIELD node_id, in_degree, out_degree, degree")),
                  (Lines{"degree=Integer(2) in_degree=Integer(0) node_id=1 out_degree=Integer(2)",
                         "degree=Integer(1) in_degree=Integer(1) node_id=2 out_degree=Integer(0)",
                         "degree=Integer(1) in_degree=Integer(1) node_id=3 out_degree=Integer(0)",
                         "degree=Integer(0) in_degree=Integer(0) node_id=4 out_degree=Integer(0)"}));
    }
    {
        Graph pr({1, 2}, {{1, 2, 1.0}});
        // One round from 0.5 each with damping 0.85. The base is 0.15 / 2 = 0.075, and node 2,
        // which has no out-edge, spreads 0.85 * 0.5 / 2 = 0.2125 to both. Node 1 ends at 0.2875;
        // node 2 adds 0.85 * 0.5 = 0.425 from node 1 and ends at 0.7125.
        auto rows = run_call(pr.snapshot(), "CALL algo.pagerank({max_iterations: 1}) YIELD node_id, score");
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), 2u);
        // The highest score comes first, so node 2 leads although its id is higher.
        EXPECT_EQ((*rows)[0].at("node_id").get_if<NodeValue>()->id, node_id(2));
        EXPECT_NEAR(*(*rows)[0].at("score").get_if<double>(), 0.7125, 1e-12);
        EXPECT_NEAR(*(*rows)[1].at("score").get_if<double>(), 0.2875, 1e-12);
    }
    {
        Graph k4({1, 2, 3, 4}, {{1, 2, {}}, {1, 3, {}}, {1, 4, {}}, {2, 3, {}}, {2, 4, {}}, {3, 4, {}}});
        // In a complete graph of four, each node has 3 neighbours and all 3 pairs of them are
        // linked: 3 triangles, coefficient 3 / 3 = 1. The edges are stored in one direction only,
        // so the count has to ignore direction.
        EXPECT_EQ(show(run_call(k4.snapshot(), "CALL algo.triangle_count()")),
                  (Lines{"coefficient=1 node_id=1 triangles=Integer(3)", "coefficient=1 node_id=2 triangles=Integer(3)",
                         "coefficient=1 node_id=3 triangles=Integer(3)", "coefficient=1 node_id=4 triangles=Integer(3)"}));
        Graph star({1, 2, 3, 4}, {{1, 2, {}}, {1, 3, {}}, {1, 4, {}}});
        // The centre has three neighbours but no two of them are linked, so even it counts 0.
        // Renaming the one yielded column leaves the others out of the row.
        EXPECT_EQ(show(run_call(star.snapshot(), "CALL algo.triangle_count() YIELD triangles AS t")),
                  (Lines{"t=Integer(0)", "t=Integer(0)", "t=Integer(0)", "t=Integer(0)"}));
    }
    {
        Graph triangle({1, 2, 3}, {{1, 2, {}}, {2, 3, {}}, {3, 1, {}}});
        EXPECT_EQ(show(run_call(triangle.snapshot(), "CALL algo.label_propagation() YIELD community")),
                  (Lines{"community=Integer(0)", "community=Integer(0)", "community=Integer(0)"}));
        // With no rounds each node keeps its starting label, which is its position in the
        // projection: 0, 1, 2. For this option zero means zero, unlike Louvain's limits, where it
        // acts as one.
        EXPECT_EQ(show(run_call(triangle.snapshot(), "CALL algo.label_propagation({max_iterations: 0})")),
                  (Lines{"community=Integer(0) node_id=1", "community=Integer(1) node_id=2",
                         "community=Integer(2) node_id=3"}));
    }
}

// The same kind of hand-checked rows for betweenness, shortest paths, Louvain and FastRP,
// including options that change the result and a source that is not in the graph.
TEST(CallProcedure, SecondAlgorithmsWorkedExamples) {
    {
        // Diamond: both middle nodes carry half the paths from 1 to 4.
        Graph diamond({1, 2, 3, 4}, {{1, 2, {}}, {1, 3, {}}, {2, 4, {}}, {3, 4, {}}});
        EXPECT_EQ(show(run_call(diamond.snapshot(), "CALL algo.betweenness() YIELD node_id, score")),
                  (Lines{"node_id=2 score=0.5", "node_id=3 score=0.5", "node_id=1 score=0", "node_id=4 score=0"}));
        // Undirected: the computation counts the pair (1, 3) from both ends; the rows halve it.
        Graph path({1, 2, 3}, {{1, 2, {}}, {2, 3, {}}});
        EXPECT_EQ(show(run_call(path.snapshot(), "CALL algo.betweenness({direction: 'undirected'})")),
                  (Lines{"node_id=2 score=1", "node_id=1 score=0", "node_id=3 score=0"}));
        // Following the edges, the only path with a middle node is 1 -> 2 -> 3, counted once, so
        // node 2 scores 1 with no halving. Undirected, the raw count is 2 and the halved row is 1
        // as well, so both calls must print the same.
        EXPECT_EQ(show(run_call(path.snapshot(), "CALL algo.betweenness()")),
                  (Lines{"node_id=2 score=1", "node_id=1 score=0", "node_id=3 score=0"}));
    }
    {
        Graph g({1, 2, 3}, {{1, 2, 5.0}, {1, 3, 1.0}, {3, 2, 1.0}});
        const Params source{{"s", RuntimeValue::string(node_id(1).to_string())}};
        // By weight the detour 1 -> 3 -> 2 costs 1 + 1 = 2 and beats the direct edge of 5, so node
        // 2 has distance 2 over 2 hops. Rows go by distance, which puts node 3 before node 2.
        EXPECT_EQ(show(run_call(g.snapshot(),
                                "CALL algo.shortest_path({source: $s, weighted: true}) YIELD node_id, distance, hops",
                                source)),
                  (Lines{"distance=0 hops=Integer(0) node_id=1", "distance=1 hops=Integer(1) node_id=3",
                         "distance=2 hops=Integer(2) node_id=2"}));
        // Without weights the distance equals the hop count, so node 2 is one step away by the
        // direct edge and ties with node 3; the tie goes by id.
        EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.shortest_path({source: $s})", source)),
                  (Lines{"distance=0 hops=Integer(0) node_id=1", "distance=1 hops=Integer(1) node_id=2",
                         "distance=1 hops=Integer(1) node_id=3"}));
        // A well-formed id outside the projection: no rows, no error.
        const Params stranger{{"s", RuntimeValue::string(node_id(9).to_string())}};
        EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.shortest_path({source: $s, weighted: true})", stranger)),
                  Lines{});
        // One negative weight anywhere, even out of reach, refuses the weighted search only.
        g.g.edge("E", {4, 5, -1.0});
        g.g.commit();
        EXPECT_EQ(call_error(g.snapshot(), "CALL algo.shortest_path({source: $s, weighted: true})", source),
                  "algo.shortest_path with weighted:true does not support negative edge weights");
        // The same graph still answers the unweighted search. Nodes 4 and 5 cannot be reached from
        // node 1, so the rows remain those of nodes 1, 2 and 3.
        EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.shortest_path({source: $s}) YIELD hops", source)).size(), 3u);
    }
    {
        Graph triangle({1, 2, 3}, {{1, 2, {}}, {2, 3, {}}, {3, 1, {}}});
        EXPECT_EQ(show(run_call(triangle.snapshot(), "CALL algo.louvain() YIELD community")),
                  (Lines{"community=Integer(0)", "community=Integer(0)", "community=Integer(0)"}));
        Graph two({1, 2, 3, 4, 5, 6}, {{1, 2, {}}, {2, 3, {}}, {3, 1, {}}, {4, 5, {}}, {5, 6, {}}, {6, 4, {}}, {3, 4, {}}});
        // Keeping the triangles apart gives modularity 2 * (3/7 - (7/14)^2), about 0.357, while
        // merging them over the edge 3 -> 4 gives 0. Community ids follow first appearance, so the
        // triangle of node 1 is 0.
        EXPECT_EQ(show(run_call(two.snapshot(), "CALL algo.louvain()")),
                  (Lines{"community=Integer(0) node_id=1", "community=Integer(0) node_id=2",
                         "community=Integer(0) node_id=3", "community=Integer(1) node_id=4",
                         "community=Integer(1) node_id=5", "community=Integer(1) node_id=6"}));
    }
    {
        Graph g({1, 2, 3}, {});
        // A single iteration weight takes no propagation step, so the rows are the normalised
        // random vectors themselves. The call names no seed, and the expected signs match those
        // that the algorithm's own test gets with seed 42.
        const std::string call = "CALL algo.fastRP({dimension: 16, iteration_weights: [1.0]}) YIELD node_id, embedding";
        auto rows = run_call(g.snapshot(), call);
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), 3u);
        // Each non-zero entry is 1 / sqrt(k) for a row with k of them: four give 0.5, three give
        // 0.5773503, five give 0.4472136.
        const float a = 0.5f, b = 0.5773503f, c = 0.4472136f;
        const std::vector<std::vector<float>> want = {
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, a, a, a, 0, -a},
            {0, 0, 0, 0, 0, 0, -b, 0, b, 0, 0, 0, 0, b, 0, 0},
            {0, 0, 0, 0, 0, 0, c, 0, 0, c, 0, c, 0, -c, -c, 0},
        };
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*rows)[i].at("node_id").get_if<NodeValue>()->id, node_id(i + 1));
            const auto* e = (*rows)[i].at("embedding").get_if<std::vector<float>>();
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(e->size(), 16u);
            for (size_t k = 0; k < 16; ++k) EXPECT_NEAR((*e)[k], want[i][k], 1e-6) << i << " " << k;
        }
        // The other two names run the same computation, bit for bit.
        for (const char* name : {"fastrp", "fast_rp"}) {
            auto again = run_call(g.snapshot(), "CALL algo." + std::string(name) +
                                                    "({dimension: 16, iteration_weights: [1.0]}) YIELD node_id, embedding");
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, *rows) << name;
        }
    }
}

// The size check runs on n x D x 12 bytes: 3 * 1099511627776 * 12 = 39582418599936. The exact text
// is compared, so the number in the message is pinned along with the refusal.
TEST(CallProcedure, HugeFastRpDimensionIsRefusedBeforeAllocating) {
    Graph g({1, 2, 3}, {});
    EXPECT_EQ(call_error(g.snapshot(), "CALL algo.fastRP({dimension: 1099511627776})"),
              "algo.fastRP `dimension` 1099511627776 over 3 nodes needs 39582418599936 bytes, more than can be "
              "allocated");
    // n x D x 12 wraps around 64 bits: refused without a byte count.
    EXPECT_EQ(call_error(g.snapshot(), "CALL algo.fastRP({dimension: 9223372036854775807})"),
              "algo.fastRP `dimension` 9223372036854775807 over 3 nodes needs more than 18446744073709551615 bytes, "
              "more than can be allocated");
    // The refusal ends only the call.
    EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.fastRP({dimension: 2}) YIELD node_id")).size(), 3u);
}

// How YIELD renames, repeats and overrides columns, and that the row order comes from the
// procedure whatever columns are yielded.
TEST(CallProcedure, YieldAndRowOrder) {
    Graph g({1, 2, 3}, {{1, 3, {}}, {2, 3, {}}});
    // Highest score first; 1 and 2 tie and come by id.
    EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.pagerank() YIELD score AS s, node_id")),
              (Lines{"node_id=3 s=0.5744682493", "node_id=1 s=0.2127658753", "node_id=2 s=0.2127658753"}));
    EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.wcc() YIELD component AS c, component AS d")),
              (Lines{"c=Integer(0) d=Integer(0)", "c=Integer(0) d=Integer(0)", "c=Integer(0) d=Integer(0)"}));
    // A later item of the same output name wins.
    EXPECT_EQ(show(run_call(g.snapshot(), "CALL algo.degree() YIELD in_degree AS x, out_degree AS x")),
              (Lines{"x=Integer(0)", "x=Integer(1)", "x=Integer(1)"}));
    Graph empty({}, {});
    EXPECT_EQ(show(run_call(empty.snapshot(), "CALL algo.wcc()")), Lines{});
    // Output columns are checked against the procedure even when the graph is empty and there
    // would be no row to map.
    EXPECT_EQ(call_error(empty.snapshot(), "CALL algo.wcc() YIELD vector"),
              "procedure `algo.wcc` has no output column `vector` (available: node_id, component)");
}

// Each refusal is compared with its full message, so changing any of these texts, or the order in
// which checks run, shows up here.
TEST(CallProcedure, Refusals) {
    Graph g({1, 2}, {{1, 2, {}}});
    const Snapshot s = g.snapshot();
    struct Case {
        const char* call;
        const char* message;
    };
    // Names are case-sensitive. Where a call has two faults the expected message fixes which check
    // comes first: an unknown label before an unknown procedure, `seed` before `dimension`. Option
    // errors use the name algo.fastRP whichever spelling was called, while the YIELD error repeats
    // the caller's spelling.
    const std::vector<Case> cases = {
        {"CALL algo.PageRank()",
         "unknown procedure `algo.PageRank` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
         "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, algo.shortest_path, algo.fastRP)"},
        {"CALL ALGO.pagerank()", "unknown procedure namespace `ALGO` (supported: `algo`, `search`, `db.index.vector`)"},
        {"CALL algo.wcc({weight: 1})",
         "algo.wcc accepts only projection options (labels, edge_types, direction); unknown option `weight`"},
        {"CALL algo.degree({labels: ['Nope']})", "unknown label `Nope` in algo projection (known: N)"},
        // The projection's refusal comes before the name is looked at.
        {"CALL algo.PageRank({labels: ['Nope']})", "unknown label `Nope` in algo projection (known: N)"},
        {"CALL algo.pagerank({}, {})", "algo.pagerank takes at most one (map) argument"},
        {"CALL algo.betweenness(5)", "algo.betweenness accepts only a projection map argument, e.g. {labels: ['Person']}"},
        {"CALL algo.fastrp() YIELD vector",
         "procedure `algo.fastrp` has no output column `vector` (available: node_id, embedding)"},
        {"CALL algo.fast_rp({dimension: 0, seed: -1})", "algo.fastRP `seed` must be a non-negative integer"},
        {"CALL algo.fastRP({dimension: 0})", "algo.fastRP `dimension` must be >= 1"},
        {"CALL algo.shortest_path({source: 'abc'})", "algo.shortest_path `source` is not a valid node id: abc"},
        {"CALL algo.louvain(1)", "algo.louvain expects a single map argument, e.g. {max_levels: 5}"},
        {"CALL db.index.vector.queryNodes('v', 2)",
         "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"},
        {"CALL algo.wcc($missing)", "parameter `$missing` not provided"},
        {"CALL algo.degree({direction: 3})",
         "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"},
        {"CALL search.bm25('i', 'q')",
         "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"},
        {"CALL search.knn({})", "unknown procedure `search.knn` (supported: search.bm25, search.vector, search.hybrid)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_error(s, c.call), c.message) << c.call;
}

// A limit that has already passed must end the call with the timeout message, whichever layer is
// first to look at the clock.
TEST(CallProcedure, DeadlinePassedIsTheQueryTimeout) {
    // One millisecond before now, so the limit has expired when the call starts and the outcome
    // does not depend on how fast the machine is.
    const auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    // Flushed nodes: the projection's table read sees the deadline.
    Graph flushed({1, 2}, {{1, 2, {}}});
    auto r = run_call(flushed.snapshot(), "CALL algo.wcc()", {}, past);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "query exceeded the configured timeout");
    // Nodes only in the memtable and no edges: the projection reads no table or edge type, so
    // the deadline is first seen by the algorithm itself.
    Graph memtable_only({}, {});
    // Added after the constructor has done its flush, so these nodes stay in the memtable.
    for (uint64_t i = 0; i < 5000; ++i) memtable_only.g.node(i);
    memtable_only.g.commit();
    for (const char* call : {"CALL algo.pagerank()", "CALL algo.wcc()", "CALL algo.scc()", "CALL algo.betweenness()",
                             "CALL algo.fastRP({dimension: 4})"}) {
        auto rows = run_call(memtable_only.snapshot(), call, {}, past);
        ASSERT_FALSE(rows.ok()) << call;
        EXPECT_EQ(rows.error().message(), "query exceeded the configured timeout") << call;
    }
}

TEST(CallProcedure, SearchProceduresStopAtThePassedDeadline) {
    // Text and vectors in the memtable: no read below the procedures sees the deadline, so each
    // procedure's own checks (hit resolution, the exact vector scan, hybrid lookups) must.
    Graph g({}, {});
    // Written through the session itself because the searches need a text and a vector property on
    // each node.
    for (uint64_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(g.g.session()
                        .upsert_node(graph_testing::node_id(i), {"N"},
                                     {{"body", Value::str("fox")}, {"emb", Value::vec({1.0f, 0.5f})}})
                        .ok());
    g.g.commit();
    const auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    for (const char* call : {"CALL search.bm25({label: 'N', text_property: 'body', query: 'fox'})",
                             "CALL search.vector({label: 'N', property: 'emb', query: [1.0, 0.0]})",
                             "CALL search.hybrid({label: 'N', query_text: 'fox', text_property: 'body'})"}) {
        // The same call has to succeed without a limit first; otherwise the failure below could
        // come from a malformed call and not from the deadline.
        ASSERT_TRUE(run_call(g.snapshot(), call).ok()) << call;
        auto r = run_call(g.snapshot(), call, {}, past);
        ASSERT_FALSE(r.ok()) << call;
        EXPECT_EQ(r.error().message(), "query exceeded the configured timeout") << call;
    }
}

TEST(CallProcedure, ACancelledReadIsReportedAsCancelledNotAsATimeout) {
    ReadContext cancelled;
    cancelled.cancel.cancel();
    // The time limit is an hour away, so only the cancellation, set before any call starts, can
    // end these runs.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    Graph flushed({1, 2}, {{1, 2, {}}});
    Graph memtable_only({}, {});
    for (uint64_t i = 0; i < 5000; ++i) memtable_only.g.node(i);
    memtable_only.g.commit();
    // Seen by the projection's table read, and by the algorithms themselves.
    struct Case {
        Graph* graph;
        const char* call;
    };
    for (const Case& c : {Case{&flushed, "CALL algo.wcc()"}, Case{&memtable_only, "CALL algo.pagerank()"},
                          Case{&memtable_only, "CALL algo.scc()"}, Case{&memtable_only, "CALL algo.betweenness()"},
                          Case{&memtable_only, "CALL algo.fastRP({dimension: 4})"}}) {
        auto rows = run_call(c.graph->snapshot(), c.call, {}, later, cancelled);
        ASSERT_FALSE(rows.ok()) << c.call;
        // The error's type is checked as well as its text: a cancelled read must arrive as a
        // storage error holding Cancelled, so a caller can tell it from a timeout without parsing
        // the message.
        const auto* storage = rows.error().get_if<exec_error::Storage>();
        ASSERT_NE(storage, nullptr) << c.call << ": " << rows.error().message();
        EXPECT_TRUE(storage->error.is<storage_error::Cancelled>()) << c.call;
        EXPECT_NE(rows.error().message().find("read was cancelled"), std::string::npos) << rows.error().message();
    }
}

// A ring 0 -> 1 -> .. -> n-1 -> 0 in the memtable: every node reached from node 0.
void load_ring(Graph& g, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) g.g.node(i);
    // The modulo closes the ring: with n = 5000 the last edge is 4999 -> 0. As node 0 reaches
    // every node, the shortest-path call returns n rows like the other calls, which the size check
    // in the cancellation test needs.
    for (uint64_t i = 0; i < n; ++i) g.g.edge("E", i, (i + 1) % n);
    g.g.commit();
}

// One call per way of building the result rows (map, score, by descending key, distances,
// embeddings).
std::vector<std::string> row_builder_calls() {
    // The order matters: BuildingTheRowsChecksAsItGoes pairs each call with the algorithm at the
    // same index in its own array, so a call added or moved here needs the same change there. The
    // shortest-path source is node 0, which load_ring creates.
    return {"CALL algo.wcc()", "CALL algo.pagerank()", "CALL algo.degree()",
            "CALL algo.shortest_path({source: '" + node_id(0).to_string() + "'}) YIELD node_id, distance AS d",
            "CALL algo.fastRP({dimension: 4})"};
}

// Building the rows and mapping them to the YIELD columns are passes over every node, as long as
// the algorithm's own: each checks the query's limits at least once per 4,096 rows, beyond the
// checks of the projection and of the algorithm.
TEST(CallProcedure, BuildingTheRowsChecksAsItGoes) {
    // 20000 / 4096 is 4 in whole numbers. With one pass to build the rows and one to map them,
    // each call must show at least 2 * 4 = 8 checks beyond those of the projection and the
    // algorithm.
    constexpr uint64_t kNodes = 20000, kStride = 4096;
    Graph g({}, {});
    load_ring(g, kNodes);
    const Snapshot s = g.snapshot();
    const ReadContext context;
    // Carries a read context but no time limit, so checks are made and counted while nothing can
    // end the run.
    const algo::Deadline deadline(&context, std::nullopt);
    const uint64_t projecting = checks_of([&] { EXPECT_TRUE(algo::build_projection(s, {}, deadline).ok()); });
    // Built again outside the counted block, so that the algorithms below share one projection and
    // their counts hold none of its checks.
    const algo::Projection p = *algo::build_projection(s, {}, deadline);
    // Entry i must run the same algorithm with the same options as calls[i]; otherwise the
    // subtraction below takes away the wrong number of checks.
    const std::function<bool()> algorithms[] = {
        [&] { return algo::wcc(p, deadline).has_value(); },
        [&] { return algo::pagerank(p, algo::PageRankOptions{}, deadline).has_value(); },
        [&] { return algo::degree(p, deadline).has_value(); },
        [&] { return algo::shortest_path(p, node_id(0), false, deadline).has_value(); },
        [&] {
            algo::FastRpOptions o;
            o.dimension = 4;
            auto e = algo::fast_rp(p, o, deadline);
            return e.ok() && e->has_value();
        },
    };
    const std::vector<std::string> calls = row_builder_calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        const uint64_t algorithm = checks_of([&] { EXPECT_TRUE(algorithms[i]()); });
        const uint64_t whole = checks_of([&] { EXPECT_TRUE(run_call(s, calls[i], {}, {}, context).ok()); });
        // The counts are unsigned, so this has to stop the test before the subtraction below could
        // wrap to a huge value and pass.
        ASSERT_GE(whole, projecting + algorithm) << calls[i];
        EXPECT_GE(whole - projecting - algorithm, 2 * (kNodes / kStride)) << calls[i];
    }
}

// A call cut at any of its checks reports the cancellation, and the next call over the same
// snapshot gives the whole result.
TEST(CallProcedure, CancelledAtAnyCheckThenWhole) {
    Graph g({}, {});
    load_ring(g, 5000);
    const Snapshot s = g.snapshot();
    for (const std::string& call : row_builder_calls()) {
        SCOPED_TRACE(call);
        // The uncut result, taken first, is what completed runs and later calls are compared with.
        const Lines whole = show(run_call(s, call));
        ASSERT_EQ(whole.size(), 5000u);
        // The first callback runs the call under the context the helper passes in, the second
        // compares a result with the uncut rows, and the third repeats the call over the same
        // snapshot without that context, to show that a cut leaves nothing behind.
        const uint64_t cancelled = graph_testing::cut_at_every_check(
            [&](ReadContext& context) { return run_call(s, call, {}, {}, context); },
            [&](const auto& rows) { EXPECT_EQ(show(rows), whole); },
            [&] { EXPECT_EQ(show(run_call(s, call)), whole); });
        // Without a lower bound the test would also pass if no run had been cut at all.
        EXPECT_GE(cancelled, 2u);
    }
}

// Plain < leaves NaN unordered against every number, so 0.5 and 1.0 would both tie with NaN while
// differing from each other. std::sort has undefined behaviour on such an order, so score_before
// needs a place of its own for NaN.
TEST(ResultOrder, NaNScoresSortTotallyAndStably) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<algo::ScoredNode> rows;
    const std::vector<double> scores = {1.0, nan, -0.0, 0.0, inf, -inf, nan, 1.0, 0.5, nan};
    // The id is the index in the list, which makes the expected orders below readable: id 4 is
    // plus infinity, id 5 minus infinity, and ids 1, 6 and 9 are NaN.
    for (size_t i = 0; i < scores.size(); ++i) rows.push_back({node_id(i), scores[i]});
    for (bool descending : {false, true}) {
        // A strict weak order: irreflexive, asymmetric, transitive over every triple.
        for (const auto& a : rows)
            for (const auto& b : rows) {
                EXPECT_FALSE(algo::score_before(a, a, descending));
                if (algo::score_before(a, b, descending)) {
                    EXPECT_FALSE(algo::score_before(b, a, descending));
                }
                for (const auto& c : rows) {
                    if (algo::score_before(a, b, descending) && algo::score_before(b, c, descending)) {
                        EXPECT_TRUE(algo::score_before(a, c, descending));
                    }
                }
            }
        // Every input order gives the same rows.
        std::vector<algo::ScoredNode> first = rows;
        algo::sort_by_score(first, descending);
        std::mt19937_64 rng(7);
        // The ids are distinct and break every tie, so there is one correct order and each shuffle
        // must sort back to it.
        for (int round = 0; round < 20; ++round) {
            std::vector<algo::ScoredNode> shuffled = rows;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            algo::sort_by_score(shuffled, descending);
            for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(shuffled[i].id, first[i].id);
        }
        // NaN after every number, among themselves by id; -0.0 and 0.0 tie and go by id.
        std::vector<std::string> order;
        for (const auto& r : first) order.push_back(std::to_string(std::stoull(r.id.to_string().substr(24))));
        // Descending: infinity (4), the two 1.0 (0, 7), 0.5 (8), the zeros (2, 3), minus infinity
        // (5), then the NaNs. Ascending is not its mirror image, because ties still go by rising
        // id and the NaNs still come last.
        const std::vector<std::string> want =
            descending ? std::vector<std::string>{"4", "0", "7", "8", "2", "3", "5", "1", "6", "9"}
                       : std::vector<std::string>{"5", "2", "3", "8", "0", "7", "4", "1", "6", "9"};
        EXPECT_EQ(order, want) << (descending ? "descending" : "ascending");
    }
}

TEST(ResultOrder, DampingAboveOneStillSortsWithNaN) {
    // Damping 3 drives the scores of this graph to minus infinity, and node 2's to NaN; the rows
    // still come in one total order: the numbers descending (ties by id), then the NaNs by id.
    Graph g({1, 2, 3, 4}, {{2, 2, {}}, {1, 2, {}}});
    // The base is (1 - 3) / 4 = -0.5, and nodes 1, 3 and 4 go from x to -0.5 + 1.5x each round:
    // 0.25, -0.125, -0.6875 and so on. 1.5^2000 is about 10^352, beyond the 10^308 or so a double
    // can hold, so 2000 rounds reach infinity. Tolerance 0 keeps a small change from ending the
    // run sooner.
    auto rows = run_call(g.snapshot(), "CALL algo.pagerank({damping: 3, max_iterations: 2000, tolerance: 0})");
    ASSERT_TRUE(rows.ok());
    bool seen_nan = false;
    // Starting at plus infinity lets the first number pass whatever it is.
    double last = std::numeric_limits<double>::infinity();
    NodeId last_nan;
    for (const Row& row : *rows) {
        const double s = *row.at("score").get_if<double>();
        const NodeId id = row.at("node_id").get_if<NodeValue>()->id;
        if (std::isnan(s)) {
            // last_nan holds a real id only once a NaN has been seen, so the first one has nothing
            // to be compared with.
            if (seen_nan) {
                EXPECT_LT(last_nan, id);
            }
            seen_nan = true;
            last_nan = id;
        } else {
            EXPECT_FALSE(seen_nan) << "a number after a NaN";
            EXPECT_LE(s, last);
            last = s;
        }
    }
    // Makes sure the graph did produce a NaN; without one the loop would have checked nothing but
    // ordinary numbers.
    EXPECT_TRUE(seen_nan);
}

}  // namespace
}  // namespace korvel::walker
