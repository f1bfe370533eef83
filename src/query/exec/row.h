// One query result row: binding name to value, ascending by name, looked up by exact bytes.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/runtime_value.h"

namespace korvel {

using Row = std::map<std::string, RuntimeValue, std::less<>>;

// The parameters of one query, by name without the `$`.
using Params = std::map<std::string, RuntimeValue, std::less<>>;

}  // namespace korvel
