// shortestPath / allShortestPaths between two bound nodes over dense positions: a breadth-first
// search from both ends (the smaller frontier grows) finds the distance; the nodes on shortest
// paths are then walked in the expansion's own order, so the answer is the one the level-by-level
// expansion gives: its first path, or every path of that length in its order. Memory follows the
// two searches and the paths returned, not every path the expansion would have held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/exec/walker/dense_positions.h"

namespace korvel::walker {

// One hop of a path: the relationship (its type; read from the hop's start when not incoming)
// and the position it reaches.
struct DenseStep {
    const std::string* type;
    bool incoming;
    uint32_t node;
};
using DensePath = std::vector<DenseStep>;

// The paths of fewest hops (1 to `max`) from `source` to `target` along `reads` (see
// dense_hop_reads), the first only unless `all`; none when the target is not reached. The
// searches are charged to the query's memory budget and observe its deadline.
ExecResult<std::vector<DensePath>> dense_shortest_paths(const DenseGraph& g, const std::vector<std::string>& types,
                                                        cypher::Direction direction, uint32_t source,
                                                        uint32_t target, uint32_t max, bool all, const Frame& f);

}  // namespace korvel::walker
