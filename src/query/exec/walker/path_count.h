// count(*) over one variable-length expansion without building its rows or paths: each source's
// paths are walked depth first, so only the path in hand is held, however many paths there
// are. The count equals the number of rows the expansion would produce.
#pragma once

#include <optional>

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// The aggregate's one row through the depth-first count, or nothing when the aggregate does not
// count rows of a single plain variable-length Expand (no path, relationship or target read, no
// optional row, back-reference or shortest path, a range starting at 1 or more).
ExecResult<std::optional<Rows>> walker_counted_paths(const plan::Aggregate& op, const Frame& f);

}  // namespace korvel::walker
