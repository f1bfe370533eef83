#include "graph/vector_query.h"

#include "graph/algo/options.h"
#include "graph/output_columns.h"
#include "query/exec/expr/evaluate.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {
namespace {

using algo::plain_message;

constexpr const char* kQueryNodes = "db.index.vector.queryNodes";

const Row kNoRow;

ExecResult<RuntimeValue> evaluate_query_argument(const cypher::Expr& e, const Params& params) {
    auto v = expr::evaluate(e, kNoRow, params);
    if (!v) return err(plain_message(v.error().message));
    return std::move(*v);
}

std::optional<uint64_t> query_count(const RuntimeValue& v) {
    const int64_t* i = v.get_if<int64_t>();
    if (!i || *i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
}

}  // namespace

const VectorSearch& unbuilt_vector_search() {
    static const VectorSearch search{
        [](const RuntimeValue*) -> ExecResult<std::any> { return std::any(); },
        [](const VectorIndexQuery&) -> ExecResult<std::vector<Row>> {
            return err(plain_message(std::string(kQueryNodes) + " cannot run: the vector search is not built yet"));
        },
    };
    return search;
}

ExecResult<std::vector<Row>> query_vector_index(const ProcedureCall& call, const VectorSearch& search) {
    if (call.name != "queryNodes")
        return err(plain_message("unknown procedure `db.index.vector." + std::string(call.name) +
                                 "` (supported: queryNodes)"));
    if (call.args.size() != 3 && call.args.size() != 4)
        return err(plain_message("db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"));

    VectorIndexQuery request;
    const RuntimeValue name_value = KORVEL_TRY(evaluate_query_argument(call.args[0], call.params));
    const std::string* index_name = name_value.get_if<std::string>();
    if (!index_name) return err(plain_message("queryNodes `indexName` must be a string"));

    const RuntimeValue k_value = KORVEL_TRY(evaluate_query_argument(call.args[1], call.params));
    auto k = query_count(k_value);
    if (!k) return err(plain_message("queryNodes `k` must be a non-negative integer"));
    request.k = *k;

    const RuntimeValue vector_value = KORVEL_TRY(evaluate_query_argument(call.args[2], call.params));
    auto vector = vector_value.to_f32_list();
    if (!vector) return err(plain_message("queryNodes `queryVector` must be a list or vector()"));
    request.query = RuntimeValue::vector(std::move(*vector));

    const RuntimeValue* filter = nullptr;
    RuntimeValue options_value;
    if (call.args.size() == 4) {
        options_value = KORVEL_TRY(evaluate_query_argument(call.args[3], call.params));
        const RuntimeMap* options = options_value.get_if<RuntimeMap>();
        if (!options) return err(plain_message("queryNodes optional fourth argument must be a map"));
        if (auto it = options->find("ef"); it != options->end()) {
            auto ef = query_count(it->second);
            if (!ef) return err(plain_message("queryNodes option `ef` must be a non-negative integer"));
            request.ef = *ef;
        }
        if (auto it = options->find("filter"); it != options->end()) filter = &it->second;
    }
    request.filter = KORVEL_TRY(search.parse_filter(filter));
    request.native_terms = native_filter_terms_from_map(filter);

    // Looked up only once every argument passed: a bad argument is reported before a bad name.
    const VectorIndexDescriptor* index = nullptr;
    for (const VectorIndexDescriptor& d : call.snapshot.manifest().vector_indexes) {
        if (d.name == *index_name) {
            index = &d;
            break;
        }
    }
    if (!index) return err(plain_message("no vector index named `" + *index_name + "`"));
    request.snapshot = &call.snapshot;
    request.label = index->label;
    request.property = index->property;
    request.metric = index->metric;
    request.node_binding = "node";
    request.score_binding = "score";

    std::vector<Row> hits = KORVEL_TRY(search.run(request));
    std::vector<std::vector<RuntimeValue>> rows;
    rows.reserve(hits.size());
    for (Row& hit : hits) {
        auto take = [&hit](const std::string& name) {
            auto it = hit.find(name);
            return it == hit.end() ? RuntimeValue::null() : std::move(it->second);
        };
        rows.push_back({take("node"), take("score")});
    }
    return search_procs::check_output_columns(kQueryNodes, {"node", "score"}, call.yields, std::move(rows));
}

}  // namespace korvel::walker
