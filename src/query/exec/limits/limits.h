// The per-query limits of the read executor. The deadline lives in core/query_deadline and the
// row cap in core/query_row_cap, as cells of the thread the query runs on; the walker runs a
// query on one thread from start to end, so a cell installed around the call covers it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/query_row_cap.h"

namespace korvel::limits {

// Runs `execution` with the row cap installed (none: no cap) and returns its result; the cell
// holds its previous value again afterwards.
template <class Execution>
auto scope(std::optional<uint64_t> row_cap, Execution&& execution) {
    query_row_cap::Scope cap(row_cap);
    return std::forward<Execution>(execution)();
}

}  // namespace korvel::limits
