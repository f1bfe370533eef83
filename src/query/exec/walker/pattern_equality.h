// The equality a node pattern's property values are matched with against stored values. Unlike
// query equality, a Null in the pattern matches a stored Null, and numbers, vectors, lists and
// maps compare element by element under this same rule (so [1, 2] matches a stored [1.0, 2]).
#pragma once

#include "core/runtime_value.h"

namespace korvel::walker {

// Integers and Floats compare as doubles (NaN never equal); nodes by id; relationships by type
// and endpoints; int8 vectors by codes and scale; paths never; other kinds never across kinds.
bool pattern_values_equal(const RuntimeValue& pattern, const RuntimeValue& stored);

}  // namespace korvel::walker
