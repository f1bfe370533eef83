// Communities by asynchronous label propagation over the undirected simple graph of a
// projection. Every order it depends on is Projection::nodes(), and ties go to the node's own
// label, else the smallest label, so the result is the same on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/algo/deadline.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// One community id per node, aligned with Projection::nodes(), dense and numbered by first
// appearance; none when the query deadline passed.
std::optional<std::vector<uint64_t>> label_propagation(const Projection& projection, uint64_t max_iterations,
                                                       const Deadline& deadline);

}  // namespace korvel::algo
