// Fixtures of the graph-algorithm tests: projections made by hand, a writer session over an
// in-memory namespace whose graph is flushed part-way (so tables and memtable both hold it),
// random graph families, and CALL statements run through the procedure dispatch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/query_deadline.h"
#include "core/runtime/read_context.h"
#include "graph/algo/projection.h"
#include "graph/procedure_dispatch.h"
#include "query/parser/grammar.h"
#include "storage/flush/check_counter.h"
#include "storage/flush/cut_every_check.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/store/memory_store.h"

namespace korvel::graph_testing {

// The id 00000000-0000-0000-0000-<i in 12 decimal digits>, as the worked examples write them;
// ids sort as their numbers do.
inline NodeId node_id(uint64_t i) {
    auto id = NodeId::parse([&] {
        std::string digits = std::to_string(i);
        return "00000000-0000-0000-0000-" + std::string(12 - digits.size(), '0') + digits;
    }());
    return *id;
}

struct Edge {
    Edge(uint64_t s, uint64_t d, std::optional<double> w = std::nullopt) : src(s), dst(d), weight(w) {}
    uint64_t src;
    uint64_t dst;
    std::optional<double> weight;
};

// A finished projection of nodes 0 .. n-1 (added in that order) and then the edges in order.
inline algo::Projection make_projection(uint64_t n, const std::vector<Edge>& edges) {
    algo::Projection p;
    for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(p.add_node(node_id(i)).ok());
    for (const Edge& e : edges) EXPECT_TRUE(p.add_edge(node_id(e.src), node_id(e.dst), e.weight).ok());
    p.finish();
    return p;
}

// Directed multigraphs with parallel edges and self-loops, weights in (0, 10].
inline std::vector<Edge> random_edges(std::mt19937_64& rng, uint64_t n, uint64_t m) {
    std::vector<Edge> edges;
    if (n == 0) return edges;
    std::uniform_int_distribution<uint64_t> pick(0, n - 1);
    std::uniform_real_distribution<double> weight(0.0, 10.0);
    for (uint64_t i = 0; i < m; ++i) edges.push_back({pick(rng), pick(rng), 10.0 - weight(rng)});
    return edges;
}

// Each ordered pair (self-loops included) with probability p; some pairs twice.
inline std::vector<Edge> gnp_edges(std::mt19937_64& rng, uint64_t n, double p) {
    std::vector<Edge> edges;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (uint64_t a = 0; a < n; ++a)
        for (uint64_t b = 0; b < n; ++b) {
            if (u(rng) >= p) continue;
            edges.push_back({a, b, 10.0 - 10.0 * u(rng)});
            if (u(rng) < 0.1) edges.push_back({a, b, 10.0 - 10.0 * u(rng)});
        }
    return edges;
}

// Preferential attachment: each new node links to `k` earlier nodes picked by degree.
inline std::vector<Edge> preferential_edges(std::mt19937_64& rng, uint64_t n, uint64_t k) {
    std::vector<Edge> edges;
    std::vector<uint64_t> ends;
    for (uint64_t v = 1; v < n; ++v) {
        for (uint64_t j = 0; j < k; ++j) {
            uint64_t target = ends.empty() ? 0 : ends[std::uniform_int_distribution<size_t>(0, ends.size() - 1)(rng)];
            if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) target = std::uniform_int_distribution<uint64_t>(0, v - 1)(rng);
            edges.push_back({v, target, 1.0 + static_cast<double>(j)});
            ends.push_back(target);
            ends.push_back(v);
        }
    }
    return edges;
}

// A writer session over memory://; the graph written through it.
class GraphSession {
public:
    GraphSession() {
        auto opened = WriterSession::open(ns_);
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
        session_ = std::move(*opened);
    }
    WriterSession& session() { return *session_; }

    void node(uint64_t i, const std::vector<std::string>& labels = {"N"}) {
        ASSERT_TRUE(session_->upsert_node(node_id(i), labels, {}).ok());
    }
    void edge(const std::string& type, uint64_t s, uint64_t t, PropertyMap props = {}) {
        ASSERT_TRUE(session_->upsert_edge(type, node_id(s), node_id(t), std::move(props)).ok());
    }
    void edge(const std::string& type, const Edge& e) {
        PropertyMap props;
        if (e.weight) props.emplace("weight", Value::f64(*e.weight));
        edge(type, e.src, e.dst, std::move(props));
    }
    void commit() { ASSERT_TRUE(session_->commit_batch().ok()); }
    void flush() {
        auto done = session_->flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                        -> StorageResult<LoadedManifest> {
            auto out = KORVEL_TRY(flush::flush_memtable(ns_, session_->identity(), cur, frozen));
            return std::move(out.committed);
        });
        ASSERT_TRUE(done.ok()) << done.error().message();
    }
    // Nodes 0 .. n-1 labelled N, then the edges of type E; the first half of both is flushed,
    // the rest stays in the memtable.
    void load(uint64_t n, const std::vector<Edge>& edges) {
        for (uint64_t i = 0; i < n / 2; ++i) node(i);
        for (size_t i = 0; i < edges.size() / 2; ++i) edge("E", edges[i]);
        commit();
        flush();
        for (uint64_t i = n / 2; i < n; ++i) node(i);
        for (size_t i = edges.size() / 2; i < edges.size(); ++i) edge("E", edges[i]);
        commit();
    }

private:
    StoreHandle store_ = make_memory_store();
    NamespaceStore ns_{store_, NamespacePaths("", "g")};
    std::unique_ptr<WriterSession> session_;
};

// Runs the CALL of `statement` (the first clause of the text) over `snapshot`.
inline ExecResult<std::vector<Row>> run_call(const Snapshot& snapshot, const std::string& statement,
                                             const Params& params = {},
                                             std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                             const ReadContext& context = {}) {
    auto q = cypher::parse(statement);
    EXPECT_TRUE(q.ok()) << statement;
    if (!q.ok()) return err(ExecError(exec_error::Runtime{"parse failed"}));
    const auto& clause = std::get<cypher::CallProcedureClause>(q->first.clauses[0].node);
    std::vector<walker::ProcedureYield> yields;
    for (const auto& y : clause.yields) yields.push_back({y.name.name, y.alias ? y.alias->name : y.name.name});
    std::optional<std::string_view> ns;
    if (clause.namespace_) ns = *clause.namespace_;
    walker::ProcedureCall call{ns, clause.name, clause.args, yields, snapshot, params, context, deadline, std::nullopt, std::nullopt};
    return walker::call_procedure(call);
}

// The error text of a call that must fail.
inline std::string call_error(const Snapshot& snapshot, const std::string& statement, const Params& params = {}) {
    auto r = run_call(snapshot, statement, params);
    EXPECT_FALSE(r.ok()) << statement;
    if (r.ok()) return "";
    if (auto* e = r.error().get_if<exec_error::Eval>()) return e->error.message;
    return r.error().message();
}

// The checks a piece of work makes on any thread.
template <class F>
uint64_t checks_of(F&& work) {
    CancelToken never;
    const korvel::testing::CheckCounter counter(never, 0);
    work();
    return counter.checks();
}

// Runs `call(context)` cut at its first check, then its second, and so on, until a run ends
// uncut: each cut run must end in a storage cancellation, after which `after_cut()` runs; the
// uncut result goes to `whole`. Returns how many runs were cut.
template <class Call, class Whole, class AfterCut>
uint64_t cut_at_every_check(Call&& call, Whole&& whole, AfterCut&& after_cut) {
    return korvel::testing::cut_at_each_check(
        [&](const CancelToken& token) {
            ReadContext context;
            context.cancel = token;
            return call(context);
        },
        [](const auto& e) {
            const auto* storage = e.template get_if<exec_error::Storage>();
            return storage != nullptr && storage->error.template is<storage_error::Cancelled>();
        },
        [&](auto& result, uint64_t, uint64_t) { whole(result); }, [&](uint64_t, uint64_t) { after_cut(); });
}

}  // namespace korvel::graph_testing
