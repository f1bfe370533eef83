// One nearest-neighbour request and the step that answers it, shared by the VectorSearch
// operator and db.index.vector.queryNodes. The index search answers when an index can serve the
// request; otherwise the step scores every node of the label exactly, with the same function
// the query language ranks by, so an index never changes which rows come back (recall aside).
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/native_filter.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

// Everything the request points to is borrowed from the caller for the call only.
struct VectorSearchRequest {
    const Snapshot* snapshot = nullptr;
    std::optional<std::string_view> label;  // none: every node of every label
    std::string_view property;               // holds the stored vectors
    const RuntimeValue* query = nullptr;     // a Vector, a Vector8 or a list of numbers; not yet checked
    cypher::Span query_span;                 // carried into evaluation errors
    uint64_t k = 0;
    std::optional<uint64_t> ef;  // search breadth for an index; the exact scan ignores it
    uint8_t metric = 0;          // 0 cosine, 1 dot product, 2 euclidean distance
    std::string_view node_binding;
    std::string_view score_binding;
    const cypher::Expr* predicate = nullptr;  // every returned node passes it, with only the node bound
    // The equalities an index may apply by itself to narrow its candidates; a hint only, the
    // predicate decides.
    std::optional<std::vector<NativeFilterTerm>> native_filters;
    const Params* params = nullptr;  // what the predicate is evaluated against
    // The most filtered nodes handed to an index as a candidate set, as the client read it when
    // it opened; none: read from the environment by this call.
    std::optional<uint64_t> filter_candidate_cap;
};

// At most k rows, best first, each binding the node binding to the node and the score binding
// to a Float score; or the error that ends the query.
using VectorSearchRunner = std::function<ExecResult<std::vector<Row>>(const VectorSearchRequest&)>;

namespace search_procs {

// The step: a query with a NaN or infinite component is refused; then the index search answers,
// or, when no index can, the exact scan of the label does. Cosine and dot rank by similarity
// descending, euclidean by distance ascending, equal scores by NodeId.
ExecResult<std::vector<Row>> run_vector_search(const VectorSearchRequest& request);

// The index-backed search: the rows, or none when no index can answer the request (the caller
// then scans exactly).
ExecResult<std::optional<std::vector<Row>>> vector_search(const VectorSearchRequest& request);

// An f64 as an integer whose signed order is the IEEE 754 total order: how scores are ranked.
inline int64_t score_order_key(double x) {
    const auto b = std::bit_cast<int64_t>(x);
    return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP read from `env`: an unsigned decimal with an optional
// leading "+" and nothing around it; 8192 when unset or anything else.
uint64_t vector_filter_candidate_cap(const env::Lookup& env = env::process());

// The exact scan alone: every node of the label (of every label without one) that passes the
// predicate and holds the property is scored; nodes without a score are skipped.
ExecResult<std::vector<Row>> exact_vector_scan(const VectorSearchRequest& request);

}  // namespace search_procs

}  // namespace korvel::walker
