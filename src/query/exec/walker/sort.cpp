/*
 * Evaluates every row's sort keys up front, then orders the rows by them, either in full or
 * through a heap that holds at most k candidates. Both sorts compare through compare_sort_keys.
 * The full sort relies on a stable algorithm to keep ties in input order, while the heap has no
 * stability, so each candidate carries an arrival number instead. A failed key evaluation or
 * ticker check ends either sort with that error and no rows.
 */
#include "query/exec/walker/sort.h"

#include <algorithm>
#include <optional>

#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/checked_sort.h"
#include "query/exec/walker/value_order.h"

namespace korvel::walker {

namespace {

ExecResult<std::vector<RuntimeValue>> sort_keys(const Row& row, const std::vector<plan::SortKey>& items,
                                                const Params& params) {
    std::vector<RuntimeValue> keys;
    keys.reserve(items.size());
    for (const plan::SortKey& item : items) keys.push_back(KORVEL_TRY(expr::evaluate(item.expr, row, params)));
    return keys;
}

std::vector<bool> descending_flags(const std::vector<plan::SortKey>& items) {
    std::vector<bool> out;
    out.reserve(items.size());
    for (const plan::SortKey& item : items) out.push_back(item.descending);
    return out;
}

}  // namespace

std::weak_ordering compare_sort_keys(const std::vector<RuntimeValue>& a,
                                     const std::vector<RuntimeValue>& b,
                                     const std::vector<bool>& descending) {
    // The same index reads the flags, so `descending` needs an entry for each key position
    // compared.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Null is the greatest value, so reversing a descending item puts nulls first there.
        const std::weak_ordering c = compare_values(a[i], b[i]);
        if (c != 0) return descending[i] ? 0 <=> c : c;
    }
    return std::weak_ordering::equivalent;
}

std::weak_ordering order_by_compare(const SortCandidate& a, const SortCandidate& b) {
    // Only a's flags are read, so both candidates must come from the same sort.
    const std::weak_ordering c = compare_sort_keys(a.keys, b.keys, *a.descending);
    if (c != 0) return c;
    return a.seq <=> b.seq;
}

RowsResult sort_rows(Rows rows, const std::vector<plan::SortKey>& items, const Params& params) {
    std::vector<std::pair<std::vector<RuntimeValue>, Row>> keyed;
    keyed.reserve(rows.size());
    InstalledTicker ticker;
    for (Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        auto keys = KORVEL_TRY(sort_keys(row, items, params));
        keyed.emplace_back(std::move(keys), std::move(row));
    }
    const std::vector<bool> descending = descending_flags(items);
    KORVEL_TRY(checked_stable_sort(keyed, [&](const auto& x, const auto& y) {
        return compare_sort_keys(x.first, y.first, descending) < 0;
    }));
    rows.clear();
    for (auto& [keys, row] : keyed) {
        KORVEL_TRY(ticker.tick());
        rows.push_back(std::move(row));
        // The swap frees the key storage at once, where clear() would keep its capacity.
        std::vector<RuntimeValue>().swap(keys);
    }
    return rows;
}

RowsResult sort_rows_bounded(Rows rows, const std::vector<plan::SortKey>& items,
                             const Params& params, uint64_t k) {
    // No key is evaluated for k = 0, and the heap.front() below can rely on a full heap having a
    // top.
    if (k == 0) return Rows{};
    auto descending = std::make_shared<const std::vector<bool>>(descending_flags(items));
    auto less = [](const SortCandidate& x, const SortCandidate& y) { return order_by_compare(x, y) < 0; };
    std::vector<SortCandidate> heap;  // a max-heap: the greatest kept candidate on top
    // The cap of 64 keeps a huge k from allocating up front; beyond it the heap grows as
    // candidates arrive.
    heap.reserve(static_cast<size_t>(std::min<uint64_t>({rows.size(), k, 64})));
    uint64_t seq = 0;
    InstalledTicker ticker;
    for (Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        SortCandidate c{KORVEL_TRY(sort_keys(row, items, params)), descending, seq++, {}};
        if (heap.size() < k) {
            c.payload = std::move(row);
            heap.push_back(std::move(c));
            std::push_heap(heap.begin(), heap.end(), less);
        } else if (less(c, heap.front())) {
            // A candidate tying with the top has a larger seq, so the earliest rows survive.
            c.payload = std::move(row);
            // pop_heap moves the greatest candidate to the back, where the new one overwrites it.
            // With k = 2 and ascending keys 5, 3, 4, the 4 replaces the 5 and the result is 3, 4.
            std::pop_heap(heap.begin(), heap.end(), less);
            heap.back() = std::move(c);
            std::push_heap(heap.begin(), heap.end(), less);
        }
    }
    KORVEL_TRY(checked_stable_sort(heap, less));
    Rows out;
    out.reserve(heap.size());
    for (SortCandidate& c : heap) out.push_back(std::move(c.payload));
    return out;
}

}  // namespace korvel::walker
