// Operators other executors' code runs: the walker resolves their inputs and hands them over.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// Expands each input row along the operator's relationships. `rel_need` and `lazy_target` come
// from the context's analyses; `row_limit` is a hint that more rows may be returned than asked.
RowsResult execute_expand(Rows input, const plan::Expand& op,
                          const std::optional<cypher::VariableLength>& range, const Frame& f,
                          uint8_t rel_need, bool lazy_target, std::optional<uint64_t> row_limit);

// The nearest nodes of the operator's vector index.
RowsResult execute_vector_search(const plan::VectorSearch& op, const Frame& f);

}  // namespace korvel::walker
