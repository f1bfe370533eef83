// Filter terms a vector index answers by itself: a property and the String or Boolean values it
// may hold. They come from the `filter` option of the vector procedures and from the property
// equalities of a WHERE clause; anything they cannot express is left to the full filter.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime_value.h"
#include "core/value.h"

namespace korvel {

struct NativeFilterTerm {
    std::string property;
    std::vector<Value> values;  // each a Str or a Bool; may be empty

    friend bool operator==(const NativeFilterTerm&, const NativeFilterTerm&) = default;
};

// The terms of a `filter` map, keys ascending: a String or Boolean gives one term, a list of
// them a term with all of them, an operator map a term per `in` / `eq` entry it holds. Anything
// else (no value, not a map, numbers, other operators) gives no term. Never fails.
std::vector<NativeFilterTerm> native_filter_terms_from_map(const RuntimeValue* filter);

// For each entry of an operator map (keys ascending) named `in` or `eq` in any case: the values
// of `in` with a list of Strings and Booleans, or the one value of `in` / `eq` with a String or
// Boolean. Other entries are skipped.
std::vector<std::vector<Value>> native_filter_values_from_op_map(const RuntimeMap& operators);

// Strings and Booleans as stored values; none when any element is of another kind.
std::optional<std::vector<Value>> native_filter_values_from_list(std::span<const RuntimeValue> list);

}  // namespace korvel
