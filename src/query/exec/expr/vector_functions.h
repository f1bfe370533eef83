// Vector similarity and BM25 scoring of query values: the functions vector(),
// euclidean_distance(), cosine_similarity(), dot_product() and bm25(), and the exact distance
// the vector search ranks candidates with.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/expr/eval_error.h"

namespace korvel::expr {

enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

struct VectorScore {
    double score = 0;
    bool is_distance = false;  // smaller is nearer (Euclidean); else larger is nearer
};

// A Vector, Vector8 or List of numbers as 32-bit floats; nothing for Null. Errors name `name`.
EvalResult<std::optional<std::vector<float>>> value_as_vector(const RuntimeValue& v,
                                                              std::string_view name,
                                                              cypher::Span span);

// The score of `a` against `b`; nothing when either is Null, or for cosine when a norm is zero.
EvalResult<std::optional<VectorScore>> vector_distance(VectorMetric metric, const RuntimeValue& a,
                                                       const RuntimeValue& b, cypher::Span span);

// BM25 of one document against a query with k1 = 1.5, b = 0.75, an average document length
// of 120 tokens and every distinct query term weighted 1. Never fails.
double bm25_score(std::string_view document, std::string_view query);

// The functions themselves; `name` is the lower-cased function name.
EvalResult<RuntimeValue> call_vector(std::vector<RuntimeValue>& args, cypher::Span span);
EvalResult<RuntimeValue> call_vector_metric(VectorMetric metric, std::string_view name,
                                            const std::vector<RuntimeValue>& args,
                                            cypher::Span span);
EvalResult<RuntimeValue> call_bm25(const std::vector<RuntimeValue>& args, cypher::Span span);

}  // namespace korvel::expr
