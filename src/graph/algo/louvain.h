// Louvain communities: multi-level modularity optimisation over the undirected weighted graph
// of a projection. Level nodes are visited in order and candidate communities tried in
// ascending id, and a move needs a gain above the best by more than 2^-52, so the partition is
// fixed by the projection's node order and entry order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/algo/deadline.h"
#include "graph/algo/options.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// One community id per node, aligned with Projection::nodes(), dense and numbered by first
// appearance. With a total weight at or below zero every node is its own community. None when
// the query deadline passed. max_levels and max_iterations of 0 act as 1.
std::optional<std::vector<uint64_t>> louvain(const Projection& projection, const LouvainOptions& options,
                                             const Deadline& deadline);

// Sum over c = 0 .. C-1, in that order, of in[c] / m - (tot[c] / 2m)^2.
double louvain_modularity(std::span<const double> internal, double m, std::span<const double> totals,
                          double two_m);

}  // namespace korvel::algo
