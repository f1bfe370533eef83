/*
 * Answers procedure calls: the namespace picks the handler, and an algorithm call reads its
 * options, builds a projection and picks a branch by name. Each branch parses its own arguments,
 * runs the algorithm and hands the per-node results to a row builder, which sorts them and wraps
 * them as values for a Table. Results are aligned by node position in the projection, so the
 * projection has to live until the rows are built. One Deadline covers the whole algorithm path,
 * and an empty optional along the way becomes its error.
 */
#include "graph/procedure_dispatch.h"

#include <algorithm>
#include <string>

#include "query/exec/walker/checked_sort.h"
#include "graph/algo/betweenness.h"
#include "graph/algo/components.h"
#include "graph/algo/degree.h"
#include "graph/algo/fast_rp.h"
#include "graph/algo/label_propagation.h"
#include "graph/algo/louvain.h"
#include "graph/algo/options.h"
#include "graph/algo/pagerank.h"
#include "graph/algo/projection.h"
#include "graph/algo/result_order.h"
#include "graph/algo/shortest_path.h"
#include "graph/algo/triangle_count.h"
#include "query/exec/walker/output_columns.h"
#include "query/exec/walker/search_procedures.h"
#include "graph/vector_query.h"

namespace korvel::walker {
namespace {

using algo::plain_message;

// Procedures name nodes by id alone: the value carries no labels or properties.
RuntimeValue node_value(const NodeId& id) { return RuntimeValue::node(NodeValue{id, {}, {}, true}); }

// The runtime integer is signed, so a value has to stay at or below 2^63 - 1 to keep its sign.
RuntimeValue integer(uint64_t v) { return RuntimeValue::integer(static_cast<int64_t>(v)); }

using ValueRows = std::vector<std::vector<RuntimeValue>>;

// Rows are built one per node, so a large graph's result takes as long as a pass of the
// algorithm: the builders below ask the deadline as they go and give nothing once it passed.
using BuiltRows = std::optional<ValueRows>;

// A map result (one unsigned id per node): [node, id] rows by id, then node id.
BuiltRows id_rows(const algo::Projection& p, const std::vector<uint64_t>& ids, const algo::Deadline& deadline) {
    // The id is paired with its node before sorting, because sorting breaks the alignment between
    // ids and positions. `ids` must hold at least one entry per node of the projection.
    std::vector<algo::CountedNode> entries(p.node_count());
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {p.nodes()[i], ids[i]};
    if (!algo::sort_by_key(entries, /*descending=*/false, deadline)) return std::nullopt;
    algo::DeadlineTicker ticker(deadline);
    ValueRows rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        if (ticker.step()) return std::nullopt;
        rows.push_back({node_value(e.id), integer(e.key)});
    }
    return rows;
}

// Same shape as id_rows, but for floating-point scores and with the highest score first.
BuiltRows score_rows(const algo::Projection& p, const std::vector<double>& scores, const algo::Deadline& deadline) {
    std::vector<algo::ScoredNode> entries(p.node_count());
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {p.nodes()[i], scores[i]};
    if (!algo::sort_by_score(entries, /*descending=*/true, deadline)) return std::nullopt;
    algo::DeadlineTicker ticker(deadline);
    ValueRows rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        if (ticker.step()) return std::nullopt;
        rows.push_back({node_value(e.id), RuntimeValue::float64(e.score)});
    }
    return rows;
}

// Rows of `p`'s nodes by `key` descending, then node id; `row_of(position)` builds each.
template <class Key, class RowOf>
BuiltRows rows_by_descending(const algo::Projection& p, const Key& key, const RowOf& row_of,
                             const algo::Deadline& deadline) {
    std::vector<algo::CountedNode> entries(p.node_count());
    // The key is taken by position here, while entries still stand in projection order.
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {p.nodes()[i], key(i)};
    if (!algo::sort_by_key(entries, /*descending=*/true, deadline)) return std::nullopt;
    algo::DeadlineTicker ticker(deadline);
    ValueRows rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        if (ticker.step()) return std::nullopt;
        // After the sort an entry's index no longer says which node it is, so the position is
        // looked up again from the id; row_of needs it to read the other per-node columns.
        rows.push_back(row_of(p.position(e.id), e.id));
    }
    return rows;
}

// Reached nodes by distance ascending, then node id: [node, distance, hops].
BuiltRows distance_rows(const algo::Projection& p, const algo::ShortestPathResult& r,
                        const algo::Deadline& deadline) {
    // Keeps the hop count beside its node and distance, so the sort moves all three together.
    struct Reached {
        algo::ScoredNode node;
        uint64_t hops;
    };
    std::vector<Reached> entries(r.reached.size());
    // The three result vectors run in parallel, and r.reached holds positions in the projection.
    // With reached = {4, 0}, the first entry is node 4 with distance[0] and hops[0]. A node that
    // was not reached gets no row.
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {{p.nodes()[r.reached[i]], r.distance[i]}, r.hops[i]};
    // The last callable lets the sort give up once the deadline has passed. It then returns false
    // and the entries must not be used, as their order is unfinished.
    const bool sorted = stoppable_stable_sort(
        entries, [](const Reached& a, const Reached& b) { return algo::score_before(a.node, b.node, /*descending=*/false); },
        [&] { return deadline.passed(); });
    if (!sorted) return std::nullopt;
    algo::DeadlineTicker ticker(deadline);
    ValueRows rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        if (ticker.step()) return std::nullopt;
        rows.push_back({node_value(e.node.id), RuntimeValue::float64(e.node.score), integer(e.hops)});
    }
    return rows;
}

// One row per node by node id: [node, embedding].
BuiltRows embedding_rows(const algo::Projection& p, const algo::Embeddings& e, const algo::Deadline& deadline) {
    // Positions are sorted instead of the embeddings, so the float data stays in place and is
    // copied once, into the rows.
    std::vector<uint32_t> order(p.node_count());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool sorted = stoppable_stable_sort(
        order, [&](uint32_t a, uint32_t b) { return p.nodes()[a] < p.nodes()[b]; }, [&] { return deadline.passed(); });
    if (!sorted) return std::nullopt;
    algo::DeadlineTicker ticker(deadline);
    ValueRows rows;
    rows.reserve(order.size());
    for (uint32_t i : order) {
        if (ticker.step()) return std::nullopt;
        // All embeddings lie end to end in one array: with dimension 4, the node at position 2
        // owns floats 8 to 11. The cast makes the product size_t wide, so a large graph does not
        // overflow 32 bits.
        const float* first = e.values.data() + static_cast<size_t>(i) * e.dimension;
        rows.push_back({node_value(p.nodes()[i]), RuntimeValue::vector(std::vector<float>(first, first + e.dimension))});
    }
    return rows;
}

// Rows before YIELD is applied; each row has its values in the order of `columns`.
struct Table {
    std::vector<std::string> columns;
    ValueRows rows;
};

// The table of `columns` over `rows`, or the deadline's error when the rows were cut short.
ExecResult<Table> table_of(std::vector<std::string> columns, BuiltRows rows, const algo::Deadline& deadline) {
    // Row builders return nothing only when time ran out, so the deadline's error is the right one
    // for an empty `rows`.
    if (!rows) return err(deadline.error());
    return Table{std::move(columns), std::move(*rows)};
}

// Kept by hand: a branch added to run_algorithm has to be named here too, or the error for unknown
// names will not offer it.
constexpr const char* kUnknownAlgo =
    " (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, algo.triangle_count, algo.label_propagation, "
    "algo.louvain, algo.betweenness, algo.shortest_path, algo.fastRP)";

// Two kinds of failure pass through each branch. KORVEL_TRY hands on a refusal, such as a bad
// argument, while an empty optional means the deadline passed. Arguments are parsed before the
// algorithm starts, so a bad one costs no run.
ExecResult<Table> run_algorithm(const ProcedureCall& call, const algo::Projection& projection,
                                algo::ProjectionDirection direction, const algo::Deadline& deadline) {
    const std::string name(call.name);
    if (name == "wcc" || name == "scc") {
        // These algorithms take no options of their own, so the parsed result is dropped and the
        // call is made only for its refusal.
        KORVEL_TRY(algo::parse_projection_args(name, call.args, call.params));
        std::optional<std::vector<uint64_t>> ids;
        // wcc can only run out of time, while scc can also fail with an error of its own, which is
        // why only scc is unwrapped first.
        if (name == "wcc") ids = algo::wcc(projection, deadline);
        else ids = KORVEL_TRY(algo::scc(projection, deadline));
        if (!ids) return err(deadline.error());
        return table_of({"node_id", "component"}, id_rows(projection, *ids, deadline), deadline);
    }
    if (name == "pagerank") {
        const algo::PageRankOptions options = KORVEL_TRY(algo::parse_pagerank_args(call.args, call.params));
        auto scores = algo::pagerank(projection, options, deadline);
        if (!scores) return err(deadline.error());
        return table_of({"node_id", "score"}, score_rows(projection, *scores, deadline), deadline);
    }
    if (name == "degree") {
        KORVEL_TRY(algo::parse_projection_args(name, call.args, call.params));
        auto d = algo::degree(projection, deadline);
        if (!d) return err(deadline.error());
        // Sorted by the sum of both directions, the same value as the last column: a node with 2
        // in and 1 out sorts as 3.
        auto rows = rows_by_descending(
            projection, [&](size_t i) { return d->in[i] + d->out[i]; },
            [&](uint32_t i, const NodeId& id) -> std::vector<RuntimeValue> {
                return {node_value(id), integer(d->in[i]), integer(d->out[i]), integer(d->in[i] + d->out[i])};
            },
            deadline);
        return table_of({"node_id", "in_degree", "out_degree", "degree"}, std::move(rows), deadline);
    }
    if (name == "triangle_count") {
        KORVEL_TRY(algo::parse_projection_args(name, call.args, call.params));
        auto t = algo::triangle_count(projection, deadline);
        if (!t) return err(deadline.error());
        auto rows = rows_by_descending(
            projection, [&](size_t i) { return t->triangles[i]; },
            [&](uint32_t i, const NodeId& id) -> std::vector<RuntimeValue> {
                return {node_value(id), integer(t->triangles[i]), RuntimeValue::float64(t->coefficients[i])};
            },
            deadline);
        return table_of({"node_id", "triangles", "coefficient"}, std::move(rows), deadline);
    }
    if (name == "label_propagation") {
        const uint64_t max_iterations = KORVEL_TRY(algo::parse_label_propagation_args(call.args, call.params));
        auto ids = algo::label_propagation(projection, max_iterations, deadline);
        if (!ids) return err(deadline.error());
        return table_of({"node_id", "community"}, id_rows(projection, *ids, deadline), deadline);
    }
    if (name == "louvain") {
        const algo::LouvainOptions options = KORVEL_TRY(algo::parse_louvain_args(call.args, call.params));
        auto ids = algo::louvain(projection, options, deadline);
        if (!ids) return err(deadline.error());
        return table_of({"node_id", "community"}, id_rows(projection, *ids, deadline), deadline);
    }
    if (name == "betweenness") {
        KORVEL_TRY(algo::parse_projection_args(name, call.args, call.params));
        // Scores are raw sums over the searches. In an undirected projection, a node on the only
        // shortest path between two others collects 2.0 from that pair and leaves with 1.0 after
        // the halving below.
        auto scores = algo::betweenness(projection, deadline);
        if (!scores) return err(deadline.error());
        // Undirected searches count every pair from both ends.
        if (direction == algo::ProjectionDirection::Undirected)
            for (double& s : *scores) s *= 0.5;
        return table_of({"node_id", "score"}, score_rows(projection, *scores, deadline), deadline);
    }
    if (name == "shortest_path") {
        const algo::ShortestPathOptions options = KORVEL_TRY(algo::parse_shortest_path_args(call.args, call.params));
        // Weights are checked only when they are used: with weighted off, a projection with
        // negative weights is accepted. A result that tests true here means a negative weight was
        // found.
        if (options.weighted && algo::check_non_negative_weights(projection))
            return err(plain_message("algo.shortest_path with weighted:true does not support negative edge weights"));
        auto paths = algo::shortest_path(projection, options.source, options.weighted, deadline);
        if (!paths) return err(deadline.error());
        return table_of({"node_id", "distance", "hops"}, distance_rows(projection, *paths, deadline), deadline);
    }
    // Three spellings are accepted for this one procedure; every other name has to match exactly,
    // including case.
    if (name == "fastRP" || name == "fastrp" || name == "fast_rp") {
        const algo::FastRpOptions options = KORVEL_TRY(algo::parse_fastrp_args(call.args, call.params));
        auto embeddings = KORVEL_TRY(algo::fast_rp(projection, options, deadline));
        if (!embeddings) return err(deadline.error());
        return table_of({"node_id", "embedding"}, embedding_rows(projection, *embeddings, deadline), deadline);
    }
    return err(plain_message("unknown procedure `algo." + name + "`" + kUnknownAlgo));
}

ExecResult<std::vector<Row>> call_algo(const ProcedureCall& call) {
    // Made before any work, so building the projection, running the algorithm and building the
    // rows all draw on the same time limit.
    const algo::Deadline deadline(&call.read_context, call.deadline);
    const algo::ProjectionOptions options = KORVEL_TRY(algo::read_projection_options(call.args, call.params));
    // Built before the name is looked at: every algo call reads its projection first.
    algo::Projection projection = KORVEL_TRY(algo::build_projection(call.snapshot, options, deadline));
    Table table = KORVEL_TRY(run_algorithm(call, projection, options.direction, deadline));
    // Frees the graph before the rows are converted for output, so the two are not held together
    // longer than needed. The table therefore must not refer to anything inside the projection.
    projection = algo::Projection();
    // The full name is rebuilt with its prefix, so a procedure called by its bare name is reported
    // the same way as one called with the namespace.
    return search_procs::check_output_columns("algo." + std::string(call.name), table.columns, call.yields,
                                              std::move(table.rows));
}

}  // namespace

// The missing-namespace test has to come first: it guards the dereference beside it and the one on
// the next line. Vector queries and search procedures return directly from their own handlers and
// never build a projection.
ExecResult<std::vector<Row>> call_procedure(const ProcedureCall& call) {
    if (!call.namespace_name || *call.namespace_name == "algo") return call_algo(call);
    const std::string ns(*call.namespace_name);
    if (ns == "db.index.vector") return query_vector_index(call, vector_index_search());
    if (ns == "search") return search_procs::execute_search_procedure(call);
    return err(plain_message("unknown procedure namespace `" + ns +
                             "` (supported: `algo`, `search`, `db.index.vector`)"));
}

}  // namespace korvel::walker
