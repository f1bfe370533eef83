// A stable sort and an in-place merge that never call std::get_temporary_buffer: libstdc++ 12's
// std::stable_sort and std::inplace_merge do, and clang reports that deprecated call at every
// use, so the engine sorts and merges stably here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace korvel {

// Sorts [first, last) by `less`, keeping equal elements in their order: insertion-sorted runs,
// then bottom-up merges through one buffer the size of the range. O(n log n) comparisons.
template <class It, class Less>
void stable_sort(It first, It last, Less less) {
    using T = typename std::iterator_traits<It>::value_type;
    constexpr std::ptrdiff_t kRun = 16;
    const std::ptrdiff_t n = last - first;
    if (n < 2) return;
    for (std::ptrdiff_t lo = 0; lo < n; lo += kRun) {
        const It run = first + lo, run_end = first + std::min(n, lo + kRun);
        for (It i = run + 1; i < run_end; ++i) {
            T v = std::move(*i);
            It j = i;
            for (; j > run && less(v, *(j - 1)); --j) *j = std::move(*(j - 1));
            *j = std::move(v);
        }
    }
    if (n <= kRun) return;
    std::vector<T> merged;
    merged.reserve(static_cast<size_t>(n));
    for (std::ptrdiff_t width = kRun; width < n; width *= 2) {
        merged.clear();
        for (std::ptrdiff_t lo = 0; lo < n; lo += 2 * width) {
            const It a = first + lo, mid = first + std::min(n, lo + width),
                     end = first + std::min(n, lo + 2 * width);
            // std::merge takes from the first range on ties, which keeps the sort stable.
            std::merge(std::make_move_iterator(a), std::make_move_iterator(mid),
                       std::make_move_iterator(mid), std::make_move_iterator(end),
                       std::back_inserter(merged), less);
        }
        std::move(merged.begin(), merged.end(), first);
    }
}

// Merges the sorted ranges [first, mid) and [mid, last) in place, stably (on ties the first
// range's element comes first), through one buffer the size of the range: what
// std::inplace_merge does, without its deprecated temporary buffer.
template <class It, class Less>
void inplace_merge(It first, It mid, It last, Less less) {
    using T = typename std::iterator_traits<It>::value_type;
    std::vector<T> merged;
    merged.reserve(static_cast<size_t>(last - first));
    std::merge(std::make_move_iterator(first), std::make_move_iterator(mid), std::make_move_iterator(mid),
               std::make_move_iterator(last), std::back_inserter(merged), less);
    std::move(merged.begin(), merged.end(), first);
}

}  // namespace korvel
