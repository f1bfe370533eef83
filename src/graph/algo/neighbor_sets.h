// The undirected simple graph of a projection: each node's distinct neighbours, without
// self-loops, whatever the direction, multiplicity or weight of its entries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/algo/projection.h"

namespace korvel::algo {

struct NeighborSets {
    std::vector<uint64_t> offsets;  // node_count() + 1
    std::vector<uint32_t> members;  // each node's neighbour positions, ascending, distinct

    std::span<const uint32_t> of(uint32_t position) const {
        return {members.data() + offsets[position], members.data() + offsets[position + 1]};
    }
    uint64_t size_of(uint32_t position) const { return offsets[position + 1] - offsets[position]; }
};

// Never fails and does not watch the deadline (it is one pass over the entries and a sort).
NeighborSets undirected_neighbor_sets(const Projection& projection);

}  // namespace korvel::algo
