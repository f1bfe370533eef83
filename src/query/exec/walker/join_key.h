// Hash-join keys: rows match exactly when `=` holds between every pair of key values. Values
// that `=` may equal share a bucket key (numbers by double value, everything else by canonical
// key); pairs in one bucket are then confirmed with runtime_values_equal, so an Integer 1 meets
// a Float 1.0 while null, NaN, vectors and paths meet nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/runtime_value.h"

namespace korvel::walker {

// The bucket key of one row's key values, or none when a value can never be equal to anything.
std::optional<std::string> join_bucket_key(const std::vector<RuntimeValue>& values);

// Whether every pair of key values is equal under `=`.
bool join_keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b);

}  // namespace korvel::walker
