// Single-source shortest paths over a projection: breadth-first hops, or Dijkstra over the
// entries' weights. Ties are settled by (distance, NodeId), so the hops reported for a node are
// those of the first path that reached its final distance in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/node_id.h"
#include "graph/algo/deadline.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// The reached nodes (source first) with their distance and hop count, as positions in
// Projection::nodes(); in the order they were first reached.
struct ShortestPathResult {
    std::vector<uint32_t> reached;
    std::vector<double> distance;  // aligned with `reached`
    std::vector<uint64_t> hops;    // aligned with `reached`
};

// True when some entry of the projection, reachable from the source or not, weighs below 0.0
// (NaN and -0.0 do not).
bool check_non_negative_weights(const Projection& projection);

// No entries when the source is not projected. With `weighted`, entries weighing below 0.0 are
// skipped (the caller refuses such projections first); NaN and +infinity never improve a
// distance. None when the query deadline passed.
std::optional<ShortestPathResult> shortest_path(const Projection& projection, const NodeId& source, bool weighted,
                                                const Deadline& deadline);

}  // namespace korvel::algo
