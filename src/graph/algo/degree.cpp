/*
 * Counts both degrees in one pass over the out-lists: a list's length is its source's out-degree,
 * and each entry adds one to its target's in-degree.
 */
#include "graph/algo/degree.h"

namespace korvel::algo {

std::optional<Degrees> degree(const Projection& projection, const Deadline& deadline) {
    const size_t n = projection.node_count();
    Degrees d{std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, 0)};
    DeadlineTicker ticker(deadline);
    for (uint32_t source = 0; source < n; ++source) {
        const auto targets = projection.targets(source);
        d.out[source] = targets.size();
        for (uint32_t t : targets) {
            ++d.in[t];
            if (ticker.step()) return std::nullopt;
        }
    }
    return d;
}

}  // namespace korvel::algo
