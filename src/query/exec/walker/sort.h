// ORDER BY: the full sort of rows and the bounded sort that keeps only the first k. Both give
// exactly the same first k rows in the same order: keys compare item by item under
// `compare_values` (nulls last ascending, first descending) and ties keep input order.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// One row of the bounded sort: its keys, the sort's shared descending flags and its arrival
// number, which breaks every tie.
struct SortCandidate {
    std::vector<RuntimeValue> keys;
    std::shared_ptr<const std::vector<bool>> descending;
    uint64_t seq = 0;
    Row payload;
};

// Key vectors item by item, the first item that differs deciding.
std::weak_ordering compare_sort_keys(const std::vector<RuntimeValue>& a,
                                     const std::vector<RuntimeValue>& b,
                                     const std::vector<bool>& descending);
// Keys, then arrival: a total order.
std::weak_ordering order_by_compare(const SortCandidate& a, const SortCandidate& b);

// The rows in sort order, or the first key's evaluation error.
RowsResult sort_rows(Rows rows, const std::vector<plan::SortKey>& items, const Params& params);
// The first k rows of sort_rows (fewer when there are fewer), keeping at most k candidates.
RowsResult sort_rows_bounded(Rows rows, const std::vector<plan::SortKey>& items,
                             const Params& params, uint64_t k);

}  // namespace korvel::walker
