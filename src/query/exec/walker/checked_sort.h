// A stable sort of a long vector that can be stopped between its pieces: a sort of a million
// rows takes longer than a query may go without looking at its cancellation flag.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include "core/stable_sort.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

// Sorts `v` by `less` as korvel::stable_sort does (equal elements keep their order): runs of
// 2048 elements are sorted alone, then merged pairwise through one buffer. `stop()` is asked
// before each run and once every 4096 merged elements; once it answers true the sort ends and
// gives false, leaving `v` part moved-from, for the caller to drop.
template <class T, class Less, class Stop>
bool stoppable_stable_sort(std::vector<T>& v, Less less, Stop&& stop) {
    constexpr size_t kRun = 2048, kMergedPerAsk = 4096;
    const size_t n = v.size();
    for (size_t lo = 0; lo < n; lo += kRun) {
        if (stop()) return false;
        korvel::stable_sort(v.begin() + lo, v.begin() + std::min(n, lo + kRun), less);
    }
    if (n <= kRun) return true;
    std::vector<T> merged;
    merged.reserve(n);
    size_t until_ask = kMergedPerAsk;
    for (size_t width = kRun; width < n; width *= 2) {
        merged.clear();
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(n, lo + width), end = std::min(n, lo + 2 * width);
            size_t i = lo, j = mid;
            // Ties take the first run's element, which keeps the sort stable.
            while (i < mid && j < end) {
                if (--until_ask == 0) {
                    until_ask = kMergedPerAsk;
                    if (stop()) return false;
                }
                merged.push_back(std::move(less(v[j], v[i]) ? v[j++] : v[i++]));
            }
            std::move(v.begin() + i, v.begin() + mid, std::back_inserter(merged));
            std::move(v.begin() + j, v.begin() + end, std::back_inserter(merged));
        }
        v.swap(merged);
    }
    return true;
}

// The same sort, checking the limits installed on this thread between its pieces: their error
// once they are reached, `v` then left part moved-from.
template <class T, class Less>
ExecResult<void> checked_stable_sort(std::vector<T>& v, Less less) {
    std::optional<ExecError> stopped;
    const bool sorted = stoppable_stable_sort(v, less, [&] {
        auto alive = check_installed();
        if (!alive) stopped.emplace(std::move(alive).error());
        return stopped.has_value();
    });
    if (!sorted) return err(std::move(*stopped));
    return {};
}

}  // namespace korvel::walker
