#include "graph/algo/pagerank.h"

#include <cmath>

namespace korvel::algo {

std::optional<std::vector<double>> pagerank(const Projection& projection, const PageRankOptions& options,
                                            const Deadline& deadline) {
    const size_t n = projection.node_count();
    if (n == 0) return std::vector<double>();
    const double nd = static_cast<double>(n);
    std::vector<double> previous(n, 1.0 / nd);
    if (options.max_iterations == 0) return previous;
    const double damping = options.damping;
    const double base = (1.0 - damping) / nd;

    // W(u), summed in list order from zero exactly as each pass would sum it; a NaN weight
    // counts as no weight, as it fails the w > 0 test of the spread.
    std::vector<double> out_weight(n, 0.0);
    for (uint32_t u = 0; u < n; ++u) {
        double w = 0.0;
        for (double x : projection.weights(u)) w += x > 0.0 ? x : 0.0;
        out_weight[u] = w;
    }

    std::vector<double> next(n);
    for (uint64_t iteration = 1;; ++iteration) {
        if (deadline.passed()) return std::nullopt;
        double dangling = 0.0;
        for (size_t u = 0; u < n; ++u)
            if (!(out_weight[u] > 0.0)) dangling += previous[u];
        const double start = ((dangling * damping) / nd) + base;
        std::fill(next.begin(), next.end(), start);
        for (uint32_t u = 0; u < n; ++u) {
            if (!(out_weight[u] > 0.0)) continue;
            const double f = (previous[u] * damping) / out_weight[u];
            const auto targets = projection.targets(u);
            const auto weights = projection.weights(u);
            for (size_t e = 0; e < targets.size(); ++e) {
                if (weights[e] > 0.0) next[targets[e]] += weights[e] * f;
            }
        }
        double change = 0.0;
        for (size_t u = 0; u < n; ++u) change += std::fabs(next[u] - previous[u]);
        previous.swap(next);
        // A NaN change never converges: such a run stops at max_iterations.
        if (options.tolerance > change) break;
        if (iteration == options.max_iterations) break;
    }
    return previous;
}

}  // namespace korvel::algo
