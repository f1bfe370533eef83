/*
 * Builds the neighbour lists in two passes over the entries, first counting each node's run and
 * then filling it from both ends. Duplicates are removed afterwards in the same buffer.
 */
#include "graph/algo/neighbor_sets.h"

#include <algorithm>

namespace korvel::algo {

NeighborSets undirected_neighbor_sets(const Projection& projection) {
    const size_t n = projection.node_count();
    std::vector<uint64_t> start(n + 1, 0);
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t t : projection.targets(u)) {
            if (t == u) continue;
            ++start[u + 1];
            ++start[t + 1];
        }
    }
    for (size_t i = 1; i <= n; ++i) start[i] += start[i - 1];
    std::vector<uint32_t> raw(start[n]);
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t t : projection.targets(u)) {
            if (t == u) continue;
            raw[fill[u]++] = t;
            raw[fill[t]++] = u;
        }
    }
    // Sort each run and keep one of each neighbour, compacting the runs as they shrink.
    NeighborSets sets;
    sets.offsets.assign(n + 1, 0);
    uint64_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        auto first = raw.begin() + static_cast<std::ptrdiff_t>(start[i]);
        auto last = raw.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
        std::sort(first, last);
        auto end = std::unique(first, last);
        // `kept` never passes the read position, so runs not yet sorted stay intact. Entries 0 to
        // 1 and 1 to 0 give the runs 1, 1 and 0, 0, which compact to 1, 0 with offsets 0, 1, 2.
        for (auto it = first; it != end; ++it) raw[kept++] = *it;
        sets.offsets[i + 1] = kept;
    }
    raw.resize(kept);
    raw.shrink_to_fit();
    sets.members = std::move(raw);
    return sets;
}

}  // namespace korvel::algo
