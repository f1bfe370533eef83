// Best-first beam search over a flat nearest-neighbour graph: one list of out-neighbour ordinals
// per point and one entry ordinal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ann/space.h"
#include "core/error.h"

namespace korvel::ann {

// The neighbour lists of n points, flat: list i is neighbors[offsets[i], offsets[i+1]).
struct FlatAdjacency {
    std::vector<uint64_t> offsets{0};
    std::vector<uint32_t> neighbors;

    size_t count() const { return offsets.size() - 1; }
    std::span<const uint32_t> list(size_t i) const {
        return {neighbors.data() + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
    }
    static FlatAdjacency from_lists(const std::vector<std::vector<uint32_t>>& lists);
};

namespace search {

struct GraphHit {
    uint32_t ordinal = 0;
    float distance = 0.0f;
    friend bool operator==(const GraphHit&, const GraphHit&) = default;
};

// The hit order: distance under the IEEE 754 total order (-NaN < -inf < ... < -0.0 < +0.0 < ...
// < +inf < +NaN), then the smaller ordinal.
int32_t total_order_key(float x);
bool hit_before(const GraphHit& a, const GraphHit& b);

// Sorts by the hit order, equal pairs keeping their order (insertion sort up to 20 hits, a
// stable merge sort beyond).
void sort_graph_hits(std::vector<GraphHit>& hits);

// Distances of `count` ordinals into out[0, count).
using BatchDistance = std::function<StorageResult<void>(const uint32_t*, size_t, float*)>;

// Walks the graph from `entry` with a list of L = min(n, max(min(k, n), ef)) results and
// returns at most min(k, n) hits nearest first (n = adjacency.count()). Empty when n or k is 0
// or the entry is not below n. Neighbours at or above n are skipped; each point is measured at
// most once. An error of the distance function is returned unchanged.
StorageResult<std::vector<GraphHit>> beam_search(const FlatAdjacency& adjacency, uint32_t entry,
                                                 size_t k, size_t ef,
                                                 const BatchDistance& distance);
// The same walk with the kernel of `space` bound to `query` (the points are the space's rows).
StorageResult<std::vector<GraphHit>> beam_search(const FlatAdjacency& adjacency, uint32_t entry,
                                                 size_t k, size_t ef, const GraphSpace& space,
                                                 std::span<const float> query);

}  // namespace search
}  // namespace korvel::ann
