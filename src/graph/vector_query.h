// The vector index query procedure (db.index.vector.queryNodes): checks its arguments, finds the
// declared index by name and hands the query to the vector search, whose hits become rows.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/native_filter.h"
#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"
#include "storage/manifest/vector_index_descriptor.h"

namespace korvel::walker {

// One nearest-neighbour query, as the search receives it. `snapshot` is borrowed from the call.
struct VectorIndexQuery {
    RuntimeValue query;  // a Vector of 32-bit floats
    uint64_t k = 0;
    std::optional<uint64_t> ef;
    const Snapshot* snapshot = nullptr;
    std::string label;
    std::string property;
    Metric metric = Metric::Cosine;
    std::any filter;  // what `parse_filter` made of the `filter` option
    std::vector<NativeFilterTerm> native_terms;
    std::string node_binding;
    std::string score_binding;
};

// The search side of the procedure. `parse_filter` takes the `filter` option (null when absent)
// and returns its parsed terms or its refusal; `run` returns at most k rows, best hit first,
// each binding the two names of the request, or the search's error.
struct VectorSearch {
    std::function<ExecResult<std::any>(const RuntimeValue* filter)> parse_filter;
    std::function<ExecResult<std::vector<Row>>(const VectorIndexQuery&)> run;
};

// The search of this build: filters pass unparsed and every query is refused, plainly, as not
// built yet.
const VectorSearch& unbuilt_vector_search();

// The rows of a `db.index.vector` call under its YIELD items, or the first refusal: the name,
// the argument count, each argument as soon as it is evaluated, the options, then the index.
ExecResult<std::vector<Row>> query_vector_index(const ProcedureCall& call, const VectorSearch& search);

}  // namespace korvel::walker
