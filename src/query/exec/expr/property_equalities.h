// The property equalities a predicate pins on one variable, for lookups that can use an index
// before the rest of the predicate is evaluated, and for the filter terms a vector index answers
// natively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/native_filter.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace korvel::expr {

// The value of a literal, a parameter, or a list literal of only those, evaluated against an
// empty row; none for any other expression or when the evaluation fails (an unset parameter).
std::optional<RuntimeValue> constant_value(const cypher::Expr& e, const Params& params);

// Walking through AND only, left to right: appends one term per conjunct `v.p = c` or `c = v.p`
// (c a constant holding a String or Boolean) and per conjunct `v.p IN L` (L a constant list of
// only Strings and Booleans). Other conjuncts and constants of other kinds add nothing. Never
// fails.
void extract_property_equalities(const cypher::Expr& predicate, std::string_view variable, const Params& params,
                                 std::vector<NativeFilterTerm>& terms);

// The same terms with their values as query values.
std::vector<std::pair<std::string, std::vector<RuntimeValue>>> extract_property_equalities(
    const cypher::Expr& predicate, std::string_view variable, const Params& params);

}  // namespace korvel::expr
