// VectorSearch: the request is prepared here without reading storage; the installed runner
// searches.
#include "query/exec/walker/vector_search.h"

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/property_equalities.h"
#include "query/exec/expr/vector_functions.h"
#include "query/exec/walker/execute.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/sort.h"

namespace korvel::walker {

namespace {

// The hidden parameter that sets the search breadth.
constexpr std::string_view kVectorEfParam = "__vector_ef";

// A non-negative Integer under the hidden parameter; anything else leaves the default.
std::optional<uint64_t> search_breadth(const Params& params) {
    auto it = params.find(kVectorEfParam);
    if (it == params.end()) return std::nullopt;
    const int64_t* n = it->second.get_if<int64_t>();
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
}

constexpr std::string_view kMetricNames[] = {"cosine_similarity", "dot_product", "euclidean_distance"};

}  // namespace

ExecResult<std::vector<Row>> exact_vector_search(const VectorSearchRequest& r) {
    if (r.metric >= std::size(kMetricNames)) {
        return err(runtime_error("vector search metric code " + std::to_string(r.metric) + " is unknown"));
    }
    const auto metric = static_cast<expr::VectorMetric>(r.metric);
    const std::string variable(r.variable);
    const cypher::Span span = r.query_span;
    // The same scan, filter and bounded sort the query runs without an index, so ties keep the
    // scan's order.
    plan::LogicalPlan scan{plan::NodeScan{r.label.empty() ? std::nullopt : std::optional<std::string>(r.label),
                                          variable, {}, std::nullopt}};
    if (r.filter != nullptr) scan = plan::LogicalPlan{plan::Filter{*r.filter, plan::box(std::move(scan))}};
    const ExecContext ctx = ExecContext::for_plan(scan);
    Rows rows = KORVEL_TRY(execute(scan, r.snapshot, r.params, nullptr, ctx));
    const cypher::Expr vector(span, cypher::PropertyAccess{
                                        cypher::box(cypher::Expr(span, cypher::Variable{cypher::Identifier{variable, span, false}})),
                                        cypher::Identifier{std::string(r.property), span, false}, span});
    const std::string alias(r.score_alias);
    std::vector<RuntimeValue> args(2);
    args[1] = r.query;
    for (Row& row : rows) {
        args[0] = KORVEL_TRY(expr::evaluate(vector, row, r.params));
        row.insert_or_assign(alias, KORVEL_TRY(expr::call_vector_metric(metric, kMetricNames[r.metric], args, span)));
    }
    const std::vector<plan::SortKey> keys{
        {cypher::Expr(span, cypher::Variable{cypher::Identifier{alias, span, false}}),
         metric != expr::VectorMetric::Euclidean}};
    return sort_rows_bounded(std::move(rows), keys, r.params, r.k);
}

RowsResult execute_vector_search(const plan::VectorSearch& op, const Frame& f) {
    const RuntimeValue query = KORVEL_TRY(expr::evaluate(op.query, Row{}, f.params));
    const uint64_t k = KORVEL_TRY(resolve_count_param(op.k, f.params, "LIMIT"));
    std::optional<PrefilterTerms> prefilter;
    if (op.filter) prefilter = expr::extract_property_equalities(*op.filter, op.variable, f.params);
    if (!f.ctx.vector_search) return err(runtime_error("VectorSearch is not available: no vector search runner"));
    const VectorSearchRequest request{search_breadth(f.params),
                                      f.snapshot,
                                      op.variable,
                                      op.label ? std::string_view(*op.label) : std::string_view(),
                                      query,
                                      op.score_alias,
                                      f.params,
                                      op.property,
                                      op.query.span,
                                      k,
                                      op.filter ? &*op.filter : nullptr,
                                      std::move(prefilter),
                                      static_cast<uint8_t>(op.metric)};
    return f.ctx.vector_search(request);
}

}  // namespace korvel::walker
