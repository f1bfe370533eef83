// The process-wide adjacency cache that edge lookups may read instead of the edge tables.
#pragma once

#include <memory>

#include "storage/sst/edges/adjacency.h"

namespace korvel::edge_adjacency {

// Decides once per process, at the first call (made by the first writer session that opens),
// whether the process has an adjacency cache: only when KORVEL_ADJACENCY is on at that moment
// and the fitted budget is above 0. Returns it, or null for the life of the process.
std::shared_ptr<AdjacencyCache> process_cache();

}  // namespace korvel::edge_adjacency
