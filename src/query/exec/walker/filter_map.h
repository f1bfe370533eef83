// The `filter` option of the vector and search procedures: a map of property to value, or of
// property to a map of operators, compiled once per call into one predicate over a row that
// binds the candidate node under "node".
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/runtime_value.h"
#include "query/parser/ast.h"

namespace korvel::walker::search_procs {

// None without the option; otherwise the conjunction of one predicate per property (properties
// ascending by bytes, a condition map's operators ascending by their keys as written), or the
// first refusal met in that order.
ExecResult<std::optional<cypher::Expr>> parse_filter_map(const RuntimeValue* filter);

// A Boolean, Integer, Float or String as a literal, a list as a list literal of its converted
// elements; null and every other kind are refused.
ExecResult<cypher::Expr> filter_value_literal(const RuntimeValue& value);

// `node.<name>`, the name as written.
cypher::Expr node_property_expr(const std::string& name);

}  // namespace korvel::walker::search_procs
