// Which query values can become stored property values, and the conversion. Scalars, dates,
// byte strings, vectors and lists and string-keyed maps of them are storable; nodes,
// relationships and paths are not, at any depth. Numbers keep their exact bits.
#pragma once

#include <string>

#include "core/result.h"
#include "core/runtime_value.h"
#include "core/value.h"
#include "query/parser/ast.h"

namespace korvel::writer {

// The stored form of `value`, or the text naming `expr` (the expression that produced it) and
// the kind of the first unstorable value found inside it. Callers report it as a runtime error.
Result<Value, std::string> to_storable_value(const RuntimeValue& value, const cypher::Expr& expr);

// As to_storable_value, for a value taken from an entity's property map (no expression to name).
Result<Value, std::string> value_to_storable(const RuntimeValue& value);

}  // namespace korvel::writer
