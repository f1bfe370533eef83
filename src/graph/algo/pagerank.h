// Weighted PageRank over a projection. Nodes are walked in Projection::nodes() order and each
// node's entries in the order added, so the sums, and therefore the scores, are the same on
// every run.
#pragma once

#include <optional>
#include <vector>

#include "graph/algo/deadline.h"
#include "graph/algo/options.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// One score per node, aligned with Projection::nodes(); none when the query deadline passed at
// the start of an iteration. Only positive weights carry score; a node without any is dangling
// and its score is spread over every node.
std::optional<std::vector<double>> pagerank(const Projection& projection, const PageRankOptions& options,
                                            const Deadline& deadline);

}  // namespace korvel::algo
