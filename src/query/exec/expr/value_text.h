// The text form of scalar query values, as toString() and string concatenation show them.
#pragma once

#include <optional>
#include <string>

#include "core/runtime_value.h"

namespace korvel::expr {

// The text of a Bool, Integer, Float, String, Date or DateTime; nothing for every other value
// and for dates whose year lies outside -262143..262142.
std::optional<std::string> value_to_string(const RuntimeValue& v);
// As value_to_string, appended to `out`; false (and `out` unchanged) when there is no text.
bool append_value_text(std::string& out, const RuntimeValue& v);

// Shortest round-trip digits without exponent: 1.0 -> "1", 1e-7 -> "0.0000001", -0.0 -> "-0",
// "NaN", "inf", "-inf".
std::string float_text(double d);

}  // namespace korvel::expr
