// The targets of a distinct-target expansion as ids: per input row a breadth-first walk over
// partner runs that reaches each node once, without a row, path or node value per step.
#pragma once

#include <cstdint>
#include <vector>

#include "core/node_id.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

// Every node the distinct-target expansion of `op` over `input` emits, each once, in the order
// the row expansion first emits it (input rows in order, then level by level, frontier order,
// types in order, partners ascending). `min` and `max` are the resolved range (`max` already
// capped); `op` is a directed, non-optional expansion without a bound target, path or shortest
// mode. Fails as the row expansion does on a source that is not a node, and on the row cap
// counting the rows the row expansion would hold.
ExecResult<std::vector<NodeId>> distinct_target_ids(const plan::Expand& op, uint32_t min, uint32_t max,
                                                    const Rows& input, const Frame& f);

// Positions of `ids` in ascending id order: a batch read handed ascending ids skips its own
// sort, whose byte-wise comparisons cost more than this one's on two words.
std::vector<uint32_t> ascending_order(const std::vector<NodeId>& ids);

}  // namespace korvel::walker
