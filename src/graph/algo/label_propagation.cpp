/*
 * Moves nodes to the label most frequent among their neighbours, writing labels in place so that
 * later nodes in a pass already see earlier changes. The neighbour sets are built once, up front.
 * Passes stop when one changes nothing or the limit is reached, and the surviving labels are then
 * renumbered.
 */
#include "graph/algo/label_propagation.h"

#include <limits>

#include "graph/algo/neighbor_sets.h"

namespace korvel::algo {

std::optional<std::vector<uint64_t>> label_propagation(const Projection& projection, uint64_t max_iterations,
                                                       const Deadline& deadline) {
    const size_t n = projection.node_count();
    const NeighborSets neighbors = undirected_neighbor_sets(projection);
    std::vector<uint64_t> label(n);
    for (size_t i = 0; i < n; ++i) label[i] = i;
    // Labels are node positions: one dense count array, reset through the labels touched.
    std::vector<uint64_t> count(n, 0);
    std::vector<uint64_t> touched;
    DeadlineTicker ticker(deadline);
    for (uint64_t pass = 0; pass < max_iterations; ++pass) {
        bool changed = false;
        for (uint32_t i = 0; i < n; ++i) {
            const auto around = neighbors.of(i);
            // An isolated node has no counts to choose from and keeps its own label.
            if (around.empty()) continue;
            uint64_t best = 0;
            for (uint32_t j : around) {
                const uint64_t l = label[j];
                if (count[l]++ == 0) touched.push_back(l);
                best = std::max(best, count[l]);
            }
            // The own label is tested before the smallest is sought: neighbour labels 5, 2, 5, 2
            // give a best of 2, so a node labelled 5 stays and one labelled 7 takes 2.
            if (count[label[i]] != best) {
                uint64_t smallest = std::numeric_limits<uint64_t>::max();
                for (uint64_t l : touched)
                    if (count[l] == best) smallest = std::min(smallest, l);
                if (smallest != label[i]) {
                    label[i] = smallest;
                    changed = true;
                }
            }
            for (uint64_t l : touched) count[l] = 0;
            touched.clear();
            if (ticker.step()) return std::nullopt;
        }
        if (!changed) break;
    }
    constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> id_of_label(n, kUnnumbered);
    std::vector<uint64_t> community(n);
    uint64_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        // Labels 4, 4, 1 become communities 0, 0, 1.
        if (id_of_label[label[i]] == kUnnumbered) id_of_label[label[i]] = next++;
        community[i] = id_of_label[label[i]];
    }
    return community;
}

}  // namespace korvel::algo
