// Operators other executors' code runs: the walker resolves their inputs and hands them over.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// Unbounded ranges stop here, so a `*` over a large graph cannot run without end.
inline constexpr uint32_t kUnboundedHops = 64;

// Expands each input row along the operator's relationships; `range` is the resolved range.
// `rel_need` and `lazy_target` come from the context's analyses. `row_limit` is a hint: no input
// row is started once the output holds that many rows, but a started row is finished, so more
// rows may come back. `distinct_targets` reaches each node once per input row (and keeps a
// zero-length match of a node once per run), for callers that only need the distinct targets.
RowsResult execute_expand(Rows input, const plan::Expand& op,
                          const std::optional<cypher::VariableLength>& range, const Frame& f,
                          uint8_t rel_need, bool lazy_target, std::optional<uint64_t> row_limit,
                          bool distinct_targets = false);

// The nearest nodes of the operator's vector index.
RowsResult execute_vector_search(const plan::VectorSearch& op, const Frame& f);

}  // namespace korvel::walker
