/*
 * Runs a nearest-neighbour query against a named vector index. The arguments are evaluated and
 * checked in order, the index is looked up in the snapshot's manifest, and everything is gathered
 * into one request for the search passed in by the caller. The request mostly borrows from locals
 * of query_vector_index, so they have to outlive the run. The hits are then reduced to the node
 * and score columns.
 */
#include "graph/vector_query.h"

#include "graph/algo/options.h"
#include "query/exec/walker/output_columns.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/filter_map.h"
#include "query/exec/walker/query_nodes_args.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {
namespace {

using algo::plain_message;

constexpr const char* kQueryNodes = "db.index.vector.queryNodes";

// Arguments are evaluated against this empty row, so they can use parameters and constants but no
// variables bound by the query.
const Row kNoRow;

// Rewraps an evaluation error, keeping only its message, so it has the same form as the other
// refusals here.
ExecResult<RuntimeValue> evaluate_query_argument(const cypher::Expr& e, const Params& params) {
    auto v = expr::evaluate(e, kNoRow, params);
    if (!v) return err(plain_message(v.error().message));
    return std::move(*v);
}

}  // namespace

// Built once on first use, and shared by later calls; initialisation of a local static is
// thread-safe.
const VectorSearch& vector_index_search() {
    static const VectorSearch search{search_procs::parse_filter_map, search_procs::run_vector_search};
    return search;
}

ExecResult<std::vector<Row>> query_vector_index(const ProcedureCall& call, const VectorSearch& search) {
    if (call.name != "queryNodes")
        return err(plain_message("unknown procedure `db.index.vector." + std::string(call.name) +
                                 "` (supported: queryNodes)"));
    if (call.args.size() != 3 && call.args.size() != 4)
        return err(plain_message("db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"));

    const RuntimeValue name_value = KORVEL_TRY(evaluate_query_argument(call.args[0], call.params));
    // Points into name_value, which therefore has to stay alive until the index lookup.
    const std::string* index_name = name_value.get_if<std::string>();
    if (!index_name) return err(plain_message("queryNodes `indexName` must be a string"));

    const RuntimeValue k_value = KORVEL_TRY(evaluate_query_argument(call.args[1], call.params));
    const uint64_t k = KORVEL_TRY(search_procs::query_nodes_k_arg(k_value));

    const RuntimeValue vector_value = KORVEL_TRY(evaluate_query_argument(call.args[2], call.params));
    const RuntimeValue query =
        RuntimeValue::vector(KORVEL_TRY(search_procs::query_nodes_vector_arg(vector_value.to_f32_list())));

    std::optional<uint64_t> ef;
    const RuntimeValue* filter = nullptr;
    // Declared outside the block because `filter` points into this map and is read again after the
    // block ends.
    RuntimeValue options_value;
    if (call.args.size() == 4) {
        options_value = KORVEL_TRY(evaluate_query_argument(call.args[3], call.params));
        const RuntimeMap* options = options_value.get_if<RuntimeMap>();
        if (!options) return err(plain_message("queryNodes optional fourth argument must be a map"));
        if (auto it = options->find("ef"); it != options->end()) ef = KORVEL_TRY(search_procs::query_nodes_ef_arg(it->second));
        if (auto it = options->find("filter"); it != options->end()) filter = &it->second;
    }
    // Called even without a filter; the null pointer then stands for "no filter".
    const std::optional<cypher::Expr> predicate = KORVEL_TRY(search.parse_filter(filter));

    // Looked up only once every argument passed: a bad argument is reported before a bad name.
    std::span<const VectorIndexDescriptor> indexes(call.snapshot.manifest().vector_indexes);
    const search_procs::VectorIndexTarget target = KORVEL_TRY(search_procs::require_vector_index(
        search_procs::vector_index_target(search_procs::find_vector_index_by_name(indexes, *index_name)), *index_name));

    VectorSearchRequest request;
    request.snapshot = &call.snapshot;
    request.label = target.label;
    request.property = target.property;
    request.query = &query;
    request.k = k;
    request.ef = ef;
    request.metric = static_cast<uint8_t>(target.metric);
    // These two names have to match the ones taken from each hit below; a mismatch would give null
    // columns, not an error.
    request.node_binding = "node";
    request.score_binding = "score";
    request.predicate = predicate ? &*predicate : nullptr;
    // The filter goes along in two forms, the compiled predicate and terms taken from the raw map;
    // with no predicate both stay unset.
    if (predicate) request.native_filters = native_filter_terms_from_map(filter);
    request.params = &call.params;
    request.filter_candidate_cap = call.vector_filter_candidate_cap;

    std::vector<Row> hits = KORVEL_TRY(search.run(request));
    std::vector<std::vector<RuntimeValue>> rows;
    rows.reserve(hits.size());
    for (Row& hit : hits) {
        // Moves the value out of the hit, so each name can be taken only once per row. A binding
        // that is absent becomes null.
        auto take = [&hit](const std::string& name) {
            auto it = hit.find(name);
            return it == hit.end() ? RuntimeValue::null() : std::move(it->second);
        };
        rows.push_back({take("node"), take("score")});
    }
    return search_procs::check_output_columns(kQueryNodes, {"node", "score"}, call.yields, std::move(rows));
}

}  // namespace korvel::walker
