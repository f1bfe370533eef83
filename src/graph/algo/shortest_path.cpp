/*
 * Finds the distance and hop count from one source to each node it can reach, by a heap-driven
 * search when weights count and by a plain queue when they do not. Both searches append a node to
 * the result lists when it is first reached and use a per-position slot table to find its row
 * again. The source takes row 0 with distance 0 and no hops. A passed deadline discards the
 * partial result.
 */
#include "graph/algo/shortest_path.h"

#include <compare>
#include <limits>
#include <queue>

namespace korvel::algo {
namespace {

// Marks a position with no row yet, so real row indexes have to stay below it.
constexpr uint32_t kUnreached = UINT32_MAX;

// One proposed distance for a node. A node may have several entries at once, because an
// improvement pushes a new one instead of changing the old.
struct HeapEntry {
    double distance;
    uint32_t position;
};

// Dense per-position state; `slot` maps a position to its index in the result lists.
struct SearchState {
    explicit SearchState(size_t n) : slot(n, kUnreached) {}

    // Call it at most once per position: a second call would append another row and leave the
    // first one orphaned. The three lists grow together, which keeps them aligned.
    uint32_t reach(ShortestPathResult& out, uint32_t position, double distance, uint64_t hops) {
        const uint32_t s = static_cast<uint32_t>(out.reached.size());
        slot[position] = s;
        out.reached.push_back(position);
        out.distance.push_back(distance);
        out.hops.push_back(hops);
        return s;
    }

    std::vector<uint32_t> slot;
};

std::optional<ShortestPathResult> dijkstra(const Projection& p, uint32_t source, const Deadline& deadline) {
    ShortestPathResult out;
    SearchState state(p.node_count());
    const auto& ids = p.nodes();
    // Smallest distance first, by the IEEE total order; equal distances by ascending NodeId.
    auto later = [&ids](const HeapEntry& a, const HeapEntry& b) {
        const auto c = std::strong_order(a.distance, b.distance);
        if (c != 0) return c > 0;
        return ids[b.position] < ids[a.position];
    };
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, decltype(later)> heap(later);
    state.reach(out, source, 0.0, 0);
    heap.push({0.0, source});
    DeadlineTicker ticker(deadline);
    while (!heap.empty()) {
        const HeapEntry top = heap.top();
        heap.pop();
        const uint32_t u = top.position;
        const double d = top.distance;
        // If t was pushed at 5 and then improved to 3, the entry at 3 is expanded first, and the
        // one at 5 is dropped here because 5 > 3.
        if (d > out.distance[state.slot[u]]) continue;  // stale: a shorter path was pushed later
        const uint64_t h = out.hops[state.slot[u]] + 1;
        const auto targets = p.targets(u);
        const auto weights = p.weights(u);
        for (size_t e = 0; e < targets.size(); ++e) {
            const double w = weights[e];
            if (w < 0.0) continue;
            const uint32_t t = targets[e];
            const double c = w + d;
            const uint32_t s = state.slot[t];
            // Treating an unreached node as infinitely far lets one test cover both first reach
            // and improvement. A NaN or +infinity sum fails that test, so it never creates a row.
            const double b = s == kUnreached ? std::numeric_limits<double>::infinity() : out.distance[s];
            // Strictly shorter only: an equal distance keeps the hops of the path that got there first.
            if (b > c) {
                if (s == kUnreached) {
                    state.reach(out, t, c, h);
                } else {
                    out.distance[s] = c;
                    // Hops change only together with the distance. If t is reached directly at 2
                    // and then through a at 1 + 1, the test 2 > 2 fails and its hops stay 1.
                    out.hops[s] = h;
                }
                heap.push({c, t});
            }
            if (ticker.step()) return std::nullopt;
        }
    }
    return out;
}

std::optional<ShortestPathResult> breadth_first(const Projection& p, uint32_t source, const Deadline& deadline) {
    ShortestPathResult out;
    SearchState state(p.node_count());
    state.reach(out, source, 0.0, 0);
    DeadlineTicker ticker(deadline);
    // The reached list is the queue: nodes are reached in the order they are queued.
    for (size_t head = 0; head < out.reached.size(); ++head) {
        // Copied by value because reach() appends to these same lists and may move their storage
        // during the inner loop.
        const uint32_t u = out.reached[head];
        const double d = out.distance[head];
        const uint64_t k = out.hops[head];
        for (uint32_t t : p.targets(u)) {
            // The first reach is already the shortest in hops, so rows are never revised and
            // parallel edges or self-loops add nothing.
            if (state.slot[t] == kUnreached) state.reach(out, t, d + 1.0, k + 1);
            if (ticker.step()) return std::nullopt;
        }
    }
    return out;
}

}  // namespace

bool check_non_negative_weights(const Projection& projection) {
    for (uint32_t u = 0; u < projection.node_count(); ++u)
        for (double w : projection.weights(u))
            if (w < 0.0) return true;
    return false;
}

std::optional<ShortestPathResult> shortest_path(const Projection& projection, const NodeId& source, bool weighted,
                                                const Deadline& deadline) {
    const uint32_t s = projection.position(source);
    // An unprojected source gives an empty result, which callers can tell apart from the nullopt
    // of a passed deadline.
    if (s == NodeIndex::kNone) return ShortestPathResult{};
    return weighted ? dijkstra(projection, s, deadline) : breadth_first(projection, s, deadline);
}

}  // namespace korvel::algo
