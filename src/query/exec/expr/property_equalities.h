// The property equalities a predicate pins on one variable, for lookups that can use an index
// before the rest of the predicate is evaluated.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel::expr {

// Walking through AND only: one entry per conjunct `v.p = c` or `c = v.p` (c a literal or
// parameter holding a String or Boolean: one value) and per conjunct `v.p IN L` (L a literal
// list or a list parameter of only Strings and Booleans: its values). Other conjuncts and
// constants of other kinds add nothing. Never fails.
std::vector<std::pair<std::string, std::vector<RuntimeValue>>> extract_property_equalities(
    const cypher::Expr& predicate, std::string_view variable, const Params& params);

}  // namespace korvel::expr
