// Estimated bytes of the rows and values an operator holds, for the request's memory budget. An
// estimate, not an allocator's count: containers' own headers and the payloads they point to,
// without allocator rounding.
#pragma once

#include <cstdint>

#include "core/runtime_value.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

// One value with everything it holds (lists, maps, node and relationship properties, paths).
uint64_t held_value_bytes(const RuntimeValue& v);
// One row: its bindings' names and values.
uint64_t held_row_bytes(const Row& row);
// A list of rows, estimated from a few rows spread over it: rows of one operator look alike.
uint64_t held_rows_bytes(const Rows& rows);

}  // namespace korvel::walker
