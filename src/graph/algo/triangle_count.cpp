/*
 * Counts triangles in three passes over the neighbour sets: rank the nodes, give each node a
 * sorted list of its higher-ranked neighbours, then intersect the lists of both ends of each edge.
 * Results and neighbour sets are indexed by node position while the lists hold ranks, so by_rank
 * and rank translate between the two. If the deadline passes during the intersections, the partial
 * counts are dropped.
 */
#include "graph/algo/triangle_count.h"

#include <algorithm>
#include <numeric>

#include "graph/algo/neighbor_sets.h"

namespace korvel::algo {

std::optional<TriangleCountResult> triangle_count(const Projection& projection, const Deadline& deadline) {
    const size_t n = projection.node_count();
    const NeighborSets neighbors = undirected_neighbor_sets(projection);

    std::vector<uint32_t> by_rank(n);
    std::iota(by_rank.begin(), by_rank.end(), 0u);
    // The tie-break on position makes this a strict total order, so an edge between two nodes of
    // equal degree still points exactly one way.
    std::sort(by_rank.begin(), by_rank.end(), [&](uint32_t a, uint32_t b) {
        const uint64_t da = neighbors.size_of(a), db = neighbors.size_of(b);
        return da != db ? da < db : a < b;
    });
    std::vector<uint32_t> rank(n);
    for (uint32_t r = 0; r < n; ++r) rank[by_rank[r]] = r;

    // Forward lists hold ranks, ascending, so a merge compares them directly.
    std::vector<uint64_t> offsets(n + 1, 0);
    for (uint32_t j = 0; j < n; ++j) {
        uint64_t higher = 0;
        for (uint32_t i : neighbors.of(j)) higher += rank[j] < rank[i];
        offsets[j + 1] = offsets[j] + higher;
    }
    std::vector<uint32_t> forward(offsets[n]);
    for (uint32_t j = 0; j < n; ++j) {
        uint64_t at = offsets[j];
        for (uint32_t i : neighbors.of(j))
            if (rank[j] < rank[i]) forward[at++] = rank[i];
        std::sort(forward.begin() + static_cast<std::ptrdiff_t>(offsets[j]),
                  forward.begin() + static_cast<std::ptrdiff_t>(at));
    }

    TriangleCountResult result;
    result.triangles.assign(n, 0);
    std::vector<uint64_t>& t = result.triangles;
    DeadlineTicker ticker(deadline);
    // With nodes 0, 1 and 2 all joined, ranks equal positions and the lists are {1, 2}, {2} and
    // {}. From k = 0 and m = 1 the merge steps past 1, meets 2 and adds one to all three nodes; no
    // other pair of lists shares a rank.
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t* k_first = forward.data() + offsets[k];
        const uint32_t* k_last = forward.data() + offsets[k + 1];
        for (const uint32_t* mi = k_first; mi != k_last; ++mi) {
            if (ticker.step()) return std::nullopt;
            const uint32_t m = by_rank[*mi];
            const uint32_t* a = k_first;
            const uint32_t* b = forward.data() + offsets[m];
            const uint32_t* b_last = forward.data() + offsets[m + 1];
            while (a != k_last && b != b_last) {
                if (ticker.step()) return std::nullopt;
                if (*a < *b) {
                    ++a;
                } else if (*b < *a) {
                    ++b;
                } else {
                    ++t[k];
                    ++t[m];
                    ++t[by_rank[*a]];
                    ++result.total;
                    ++a;
                    ++b;
                }
            }
        }
    }

    result.coefficients.assign(n, 0.0);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t d = neighbors.size_of(i);
        // Below two neighbours there is no pair to close and the divisor would be zero, so 0.0
        // stays. With d = 3 and one triangle the result is 2 / 6.
        if (d < 2) continue;
        const double di = static_cast<double>(d);
        result.coefficients[i] = static_cast<double>(t[i] + t[i]) / ((di - 1.0) * di);
    }
    return result;
}

}  // namespace korvel::algo
