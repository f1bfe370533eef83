// The row orders of the algo results. Each ends with ascending NodeId, so no row order depends
// on a hash map. Float scores use a total order: NaN after every number, whether the numbers
// run up or down, and NaNs among themselves by id; without NaN it is the plain float order.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/node_id.h"
#include "core/stable_sort.h"
#include "graph/algo/deadline.h"
#include "query/exec/walker/checked_sort.h"

namespace korvel::algo {

struct ScoredNode {
    NodeId id;
    double score;
};

struct CountedNode {
    NodeId id;
    uint64_t key;
};

// -1, 0 or 1: where `a` sorts against `b` (NaN last in both directions; equal values, -0.0 and
// 0.0 included, tie).
inline int compare_scores(double a, double b, bool descending) {
    const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
    if (a < b) return descending ? 1 : -1;
    if (b < a) return descending ? -1 : 1;
    return 0;
}

inline bool score_before(const ScoredNode& a, const ScoredNode& b, bool descending) {
    const int c = compare_scores(a.score, b.score, descending);
    return c != 0 ? c < 0 : a.id < b.id;
}

inline void sort_by_score(std::vector<ScoredNode>& rows, bool descending) {
    korvel::stable_sort(rows.begin(), rows.end(),
                        [descending](const ScoredNode& a, const ScoredNode& b) { return score_before(a, b, descending); });
}

// Unsigned keys, then ids.
inline bool key_before(const CountedNode& a, const CountedNode& b, bool descending) {
    if (a.key != b.key) return descending ? a.key > b.key : a.key < b.key;
    return a.id < b.id;
}

inline void sort_by_key(std::vector<CountedNode>& rows, bool descending) {
    korvel::stable_sort(rows.begin(), rows.end(),
                        [descending](const CountedNode& a, const CountedNode& b) { return key_before(a, b, descending); });
}

// The same orders for a whole graph's rows, asking `deadline` between the sort's pieces: false
// once it passed (the rows are then to be dropped).
inline bool sort_by_score(std::vector<ScoredNode>& rows, bool descending, const Deadline& deadline) {
    return walker::stoppable_stable_sort(
        rows, [descending](const ScoredNode& a, const ScoredNode& b) { return score_before(a, b, descending); },
        [&] { return deadline.passed(); });
}

inline bool sort_by_key(std::vector<CountedNode>& rows, bool descending, const Deadline& deadline) {
    return walker::stoppable_stable_sort(
        rows, [descending](const CountedNode& a, const CountedNode& b) { return key_before(a, b, descending); },
        [&] { return deadline.passed(); });
}

}  // namespace korvel::algo
