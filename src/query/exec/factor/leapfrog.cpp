/*
 * Intersects and merges sorted NodeId lists in a single forward pass. intersect puts its cursors
 * in key order once and then visits them in a ring, calling seek to bring the lagging one up to
 * the largest key; merge_unique instead keeps one head per list in a heap. Both rely on ascending
 * input, since the searches would skip keys in an unsorted list.
 */
#include "query/exec/factor/leapfrog.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include "core/stable_sort.h"

namespace korvel::leapfrog {

void seek(LeapfrogCursor& c, const NodeId& target) {
    if (c.at_end() || !(c.key() < target)) return;
    const size_t n = c.keys.size();
    const size_t start = c.pos;
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    // Probes at start + 1, 2, 4, 8, ...: the last probe below the target bounds the search from
    // below, the first one at or past it from above.
    size_t lo = start;
    // With the target at index 10 of 12 keys and the cursor at 0, probes 1, 2, 4 and 8 fall below
    // it and 16 is past the end, so indices 8 to 11 are left to bisect. The step is capped so that
    // no probe wraps.
    size_t step = 1;
    size_t probe = start + 1;
    while (probe < n && c.keys[probe] < target) {
        lo = probe;
        step = step > kMax / 2 ? kMax : step * 2;
        probe = start > kMax - step ? kMax : start + step;
    }
    const size_t hi = std::min(probe, n);
    size_t size = hi - lo;
    size_t base = 0;
    while (size > 1) {
        const size_t half = size / 2;
        if (c.keys[lo + base + half] < target) base += half;
        size -= half;
    }
    size_t pos = lo + base;
    // The bisection ends on the last key below the target, so the answer is one further.
    if (pos < n && c.keys[pos] < target) ++pos;
    c.pos = pos;
}

void sort_cursors_by_key(std::vector<LeapfrogCursor>& cursors) {
    korvel::stable_sort(cursors.begin(), cursors.end(),
                     [](const LeapfrogCursor& a, const LeapfrogCursor& b) { return a.key() < b.key(); });
}

std::vector<NodeId> intersect(std::span<const std::span<const NodeId>> lists) {
    std::vector<NodeId> out;
    if (lists.empty()) return out;
    std::vector<LeapfrogCursor> cursors;
    cursors.reserve(lists.size());
    for (std::span<const NodeId> keys : lists) {
        if (keys.empty()) return out;
        cursors.push_back(LeapfrogCursor{keys, 0});
    }
    const size_t k = cursors.size();
    if (k == 1) return std::vector<NodeId>(lists[0].begin(), lists[0].end());
    sort_cursors_by_key(cursors);
    size_t p = 0;
    for (;;) {
        // The cursor before p holds the largest current key: every other one seeks up to it.
        LeapfrogCursor& cur = cursors[p];
        const LeapfrogCursor& largest = cursors[(p + k - 1) % k];
        if (cur.at_end() || largest.at_end()) return out;
        if (cur.key() == largest.key()) {
            out.push_back(cur.key());
            // Stepping past the match makes this cursor the largest, which keeps the ring order
            // true for the next one.
            ++cur.pos;
            if (cur.at_end()) return out;
        } else {
            seek(cur, largest.key());
            if (cur.at_end()) return out;
        }
        p = (p + 1) % k;
    }
}

std::vector<NodeId> merge_unique(std::span<const std::vector<NodeId>> lists) {
    using Head = std::pair<NodeId, size_t>;  // (key, list index): ties pop the earlier list
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    std::vector<size_t> next(lists.size(), 0);
    size_t total = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        total += lists[i].size();
        if (!lists[i].empty()) {
            heap.emplace(lists[i][0], i);
            next[i] = 1;
        }
    }
    std::vector<NodeId> out;
    out.reserve(total);
    while (!heap.empty()) {
        const auto [key, i] = heap.top();
        heap.pop();
        // Equal keys leave the heap one after another, so comparing with the last output is
        // enough: {1, 3} and {1, 2} give 1, 2, 3.
        if (out.empty() || !(out.back() == key)) out.push_back(key);
        if (next[i] < lists[i].size()) heap.emplace(lists[i][next[i]++], i);
    }
    return out;
}

}  // namespace korvel::leapfrog
