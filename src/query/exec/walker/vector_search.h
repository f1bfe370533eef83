// The hand-off of a VectorSearch to the search subsystem, which lives above the read executor:
// the walker prepares the request (query vector, k, search breadth, pre-filter terms) and the
// runner the caller installs in the execution context searches the index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

// A property and the values one of which a candidate must hold under it.
using PrefilterTerms = std::vector<std::pair<std::string, std::vector<RuntimeValue>>>;

// One nearest-neighbour request. References are borrowed for the runner's call only.
struct VectorSearchRequest {
    std::optional<uint64_t> ef;  // search breadth; none: the index's default
    const Snapshot& snapshot;
    std::string_view variable;
    std::string_view label;
    const RuntimeValue& query;  // not yet checked: the runner refuses non-finite components
    std::string_view score_alias;
    const Params& params;
    std::string_view property;
    cypher::Span query_span;
    uint64_t k;
    const cypher::Expr* filter;             // applied by the runner to candidates
    std::optional<PrefilterTerms> prefilter;  // none without a filter
    uint8_t metric;                          // 0 cosine, 1 dot product, 2 euclidean distance
};

// At most k rows, best first, each binding the variable to the node and the score alias to a
// Float score; or the error that ends the query.
using VectorSearchRunner = std::function<ExecResult<std::vector<Row>>(const VectorSearchRequest&)>;

// A runner that needs no index: scans every node of the label that passes the filter, scores it
// with the metric's function and keeps the best k, so it answers with exactly the rows the query
// gives when no index exists (nodes without a vector score null, as the function does).
ExecResult<std::vector<Row>> exact_vector_search(const VectorSearchRequest& request);

}  // namespace korvel::walker
