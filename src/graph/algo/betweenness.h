// Betweenness centrality over a projection by Brandes' algorithm: one unweighted breadth-first
// search per source, in Projection::nodes() order. Parallel entries count as separate shortest
// paths; weights are ignored.
#pragma once

#include <optional>
#include <vector>

#include "graph/algo/deadline.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// One raw score per node, aligned with Projection::nodes(): the sum over ordered source-target
// pairs, neither normalised nor halved for an undirected projection. None when the query
// deadline passed.
std::optional<std::vector<double>> betweenness(const Projection& projection, const Deadline& deadline);

}  // namespace korvel::algo
