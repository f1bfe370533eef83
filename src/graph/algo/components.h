// Weakly and strongly connected components of a projection. Both give every projected node a
// dense component id (0 .. k-1), aligned with Projection::nodes(), and neither depends on any
// hash-map order; none means the query deadline passed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "graph/algo/deadline.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// Components by union-find, numbered by the first node of each component in nodes() order.
std::optional<std::vector<uint64_t>> wcc(const Projection& projection, const Deadline& deadline);

// Tarjan's components without recursion: numbered in the order they close, so a component
// always gets a smaller id than any component that reaches it. Fails only on a broken
// internal invariant.
ExecResult<std::optional<std::vector<uint64_t>>> scc(const Projection& projection, const Deadline& deadline);

}  // namespace korvel::algo
