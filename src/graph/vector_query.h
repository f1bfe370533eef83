// The vector index query procedure (db.index.vector.queryNodes): checks its arguments, finds the
// declared index by name and hands the query to the vector search, whose rows it yields.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"
#include "query/exec/walker/vector_search.h"
#include "query/parser/ast.h"

namespace korvel::walker {

// The search side of the procedure. `parse_filter` compiles the `filter` option (null when
// absent) into the predicate every returned node passes, or refuses it; `run` answers the
// request with at most k rows, best first.
struct VectorSearch {
    std::function<ExecResult<std::optional<cypher::Expr>>(const RuntimeValue* filter)> parse_filter;
    VectorSearchRunner run;
};

// The filter maps and the vector query step.
const VectorSearch& vector_index_search();

// The rows of a `db.index.vector` call under its YIELD items, or the first refusal: the name,
// the argument count, each argument as soon as it is evaluated, the options, then the index.
ExecResult<std::vector<Row>> query_vector_index(const ProcedureCall& call, const VectorSearch& search);

}  // namespace korvel::walker
