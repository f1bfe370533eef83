// The one order of query values that ORDER BY, min, max and percentiles use. It is total: values
// of different kinds sort by kind (Map, Node, Relationship, List, Path, DateTime, Date, String,
// Boolean, number, Bytes, Vector, then Null), Integers and Floats compare by exact numeric value
// with NaN after every number, and values of a kind without an order (maps, lists, nodes ...)
// tie. A tie that is not transitive (a NaN or a string "equal" to every number) would let a
// stable sort leave rows unsorted and the bounded sort disagree with the full one.
#pragma once

#include <compare>

#include "core/runtime_value.h"

namespace korvel::walker {

// Ascending order; Null is greater than every other value.
std::weak_ordering compare_values(const RuntimeValue& a, const RuntimeValue& b);

}  // namespace korvel::walker
