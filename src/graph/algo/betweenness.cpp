#include "graph/algo/betweenness.h"

namespace korvel::algo {
namespace {

// One node's state in a search, kept together: an entry reads and writes all of its target's
// fields, so one cache line per entry instead of one per array.
struct BrandesState {
    double sigma = 0.0;
    double delta = 0.0;
    int32_t dist = -1;
    uint32_t pred_count = 0;
};

}  // namespace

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

    std::vector<BrandesState> state(n);
    // The queue is the visit order itself: nodes leave the queue in the order they entered it,
    // so the visit stack is the queue's array read backwards.
    std::vector<uint32_t> order;
    order.reserve(n);

    // Entries are counted per node's run; the deadline is asked once 4096 have gone by.
    uint64_t unchecked = 0;
    for (uint32_t s = 0; s < n; ++s) {
        state[s].sigma = 1.0;
        state[s].dist = 0;
        order.push_back(s);
        for (size_t head = 0; head < order.size(); ++head) {
            const uint32_t v = order[head];
            const int32_t next = state[v].dist + 1;
            const double sigma_v = state[v].sigma;
            const auto targets = projection.targets(v);
            for (uint32_t w : targets) {
                BrandesState& t = state[w];
                if (t.dist < 0) {
                    t.dist = next;
                    order.push_back(w);
                }
                if (t.dist == next) {
                    t.sigma = sigma_v + t.sigma;
                    preds[pred_start[w] + t.pred_count++] = v;
                }
            }
            unchecked += targets.size();
            if (unchecked >= kDeadlineInterval) {
                unchecked = 0;
                if (deadline.passed()) return std::nullopt;
            }
        }
        for (size_t k = order.size(); k-- > 0;) {
            const uint32_t w = order[k];
            const BrandesState& sw = state[w];
            const double coefficient = sw.delta + 1.0;
            const uint32_t* p = preds.data() + pred_start[w];
            for (uint32_t j = 0; j < sw.pred_count; ++j) {
                BrandesState& sv = state[p[j]];
                sv.delta = (coefficient * (sv.sigma / sw.sigma)) + sv.delta;
            }
            if (w != s) cb[w] = sw.delta + cb[w];
        }
        // Only the reached nodes were touched, so a source with a small reach resets little.
        for (uint32_t w : order) state[w] = BrandesState{};
        order.clear();
        if (deadline.passed()) return std::nullopt;
    }
    return cb;
}

}  // namespace korvel::algo
