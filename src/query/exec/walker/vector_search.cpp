// VectorSearch: the request is prepared here without reading storage; the installed runner
// searches.
#include "query/exec/walker/vector_search.h"

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/property_equalities.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"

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

}  // namespace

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
