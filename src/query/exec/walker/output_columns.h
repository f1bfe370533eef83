// A procedure's result table turned into rows under the call's YIELD items, and the plain
// refusal every procedure's checks give.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"

namespace korvel::walker {

// A refusal of a procedure or argument check: the text alone, no source position.
ExecError plain_message(std::string text);

namespace search_procs {

// Without YIELD items each row binds every column under its own name. With items, every item's
// column is resolved before any row is built (so a missing column is refused even with no rows);
// then each row binds each item's output name, a later item of the same name winning. Rows keep
// their order. `rows` hold one value per column, in column order.
ExecResult<std::vector<Row>> check_output_columns(std::string_view display_name,
                                                  const std::vector<std::string>& columns,
                                                  std::span<const ProcedureYield> yields,
                                                  std::vector<std::vector<RuntimeValue>> rows);

}  // namespace search_procs

}  // namespace korvel::walker
