// A sort that checks for cancellation on its way, for the text builds' passes over every
// distinct term or occurrence, which can hold millions of records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/query_deadline.h"

namespace korvel::text {

// Moves the records that satisfy `pred` ahead of the others exactly as std::partition does (the
// same swaps, so the same order), checking for cancellation every 65,536 records looked at.
template <class It, class Pred>
StorageResult<It> partition_checked(It first, It last, const Pred& pred) {
    uint64_t seen = 0;
    auto step = [&]() -> StorageResult<void> {
        if ((++seen & 0xFFFF) == 0) KORVEL_TRY(query_deadline::check());
        return {};
    };
    while (true) {
        while (true) {
            if (first == last) return first;
            if (!pred(*first)) break;
            ++first;
            KORVEL_TRY(step());
        }
        --last;
        while (true) {
            if (first == last) return first;
            if (pred(*last)) break;
            --last;
            KORVEL_TRY(step());
        }
        std::iter_swap(first, last);
        ++first;
    }
}

// Sorts `v` by `less` (a strict total order) as std::sort would, with a cancellation check
// between steps: the top levels of the quicksort run here, one partition a step (checked along
// its way), and ranges of at most 16,384 records go to std::sort whole. A range that keeps
// splitting badly also goes to std::sort, so the work stays n log n.
template <class T, class Less>
StorageResult<void> sort_checked(std::vector<T>& v, const Less& less) {
    constexpr size_t kPiece = size_t{1} << 14;
    struct Range {
        size_t lo, hi;
        uint32_t depth;
    };
    uint32_t max_depth = 8;
    for (size_t n = v.size(); n > kPiece; n >>= 1) max_depth += 2;
    std::vector<Range> todo{{0, v.size(), 0}};
    while (!todo.empty()) {
        const Range r = todo.back();
        todo.pop_back();
        KORVEL_TRY(query_deadline::check());
        const auto first = v.begin() + static_cast<ptrdiff_t>(r.lo);
        const auto last = v.begin() + static_cast<ptrdiff_t>(r.hi);
        if (r.hi - r.lo <= kPiece || r.depth >= max_depth) {
            std::sort(first, last, less);
            continue;
        }
        // The median of the first, middle and last records as the pivot.
        T a = *first, b = *(first + static_cast<ptrdiff_t>((r.hi - r.lo) / 2)), c = *(last - 1);
        if (less(b, a)) std::swap(a, b);
        if (less(c, b)) std::swap(b, c);
        if (less(b, a)) std::swap(a, b);
        const T pivot = b;
        auto cut = KORVEL_TRY(partition_checked(first, last, [&](const T& x) { return less(x, pivot); }));
        // The pivot is in the right part, so that part is never the whole range; when the
        // left one is empty (the pivot is the least), the records equal to it are set apart.
        auto right = cut;
        if (cut == first) right = KORVEL_TRY(partition_checked(cut, last, [&](const T& x) { return !less(pivot, x); }));
        todo.push_back({static_cast<size_t>(right - v.begin()), r.hi, r.depth + 1});
        if (cut != first) todo.push_back({r.lo, static_cast<size_t>(cut - v.begin()), r.depth + 1});
    }
    return {};
}

}  // namespace korvel::text
