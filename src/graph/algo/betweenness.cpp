#include "graph/algo/betweenness.h"

namespace korvel::algo {

std::optional<std::vector<double>> betweenness(const Projection& projection, const Deadline& deadline) {
    const uint32_t n = static_cast<uint32_t>(projection.node_count());
    std::vector<double> cb(n, 0.0);
    if (n == 0) return cb;

    // Predecessor lists live in one flat array: a node gains at most one predecessor per entry
    // that targets it, so its in-degree (with multiplicity) bounds its run.
    std::vector<uint64_t> pred_start(static_cast<size_t>(n) + 1, 0);
    for (uint32_t v = 0; v < n; ++v)
        for (uint32_t w : projection.targets(v)) ++pred_start[w + 1];
    for (uint32_t v = 0; v < n; ++v) pred_start[v + 1] += pred_start[v];
    std::vector<uint32_t> preds(pred_start[n]);
    std::vector<uint32_t> pred_count(n, 0);

    std::vector<double> sigma(n, 0.0);
    std::vector<double> delta(n, 0.0);
    std::vector<int64_t> dist(n, -1);
    // The queue is the visit order itself: nodes leave the queue in the order they entered it,
    // so the visit stack is the queue's array read backwards.
    std::vector<uint32_t> order;
    order.reserve(n);

    DeadlineTicker ticker(deadline);
    for (uint32_t s = 0; s < n; ++s) {
        sigma[s] = 1.0;
        dist[s] = 0;
        order.push_back(s);
        for (size_t head = 0; head < order.size(); ++head) {
            const uint32_t v = order[head];
            const int64_t next = dist[v] + 1;
            for (uint32_t w : projection.targets(v)) {
                if (dist[w] < 0) {
                    dist[w] = next;
                    order.push_back(w);
                }
                if (dist[w] == next) {
                    sigma[w] = sigma[v] + sigma[w];
                    preds[pred_start[w] + pred_count[w]++] = v;
                }
                if (ticker.step()) return std::nullopt;
            }
        }
        for (size_t k = order.size(); k-- > 0;) {
            const uint32_t w = order[k];
            const double coefficient = delta[w] + 1.0;
            const uint32_t* p = preds.data() + pred_start[w];
            for (uint32_t j = 0; j < pred_count[w]; ++j) {
                const uint32_t v = p[j];
                delta[v] = (coefficient * (sigma[v] / sigma[w])) + delta[v];
            }
            if (w != s) cb[w] = delta[w] + cb[w];
        }
        // Only the reached nodes were touched, so a source with a small reach resets little.
        for (uint32_t w : order) {
            sigma[w] = 0.0;
            dist[w] = -1;
            delta[w] = 0.0;
            pred_count[w] = 0;
        }
        order.clear();
        if (deadline.passed()) return std::nullopt;
    }
    return cb;
}

}  // namespace korvel::algo
