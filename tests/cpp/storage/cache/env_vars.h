// Test environments: the named variables unset, with chosen ones set on top.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace korvel::testing {

using EnvVars = std::map<std::string, std::optional<std::string>>;

inline EnvVars unset_all(std::initializer_list<const char*> names, const EnvVars& overrides) {
    EnvVars v;
    for (const char* name : names) v[name] = std::nullopt;
    for (const auto& [k, val] : overrides) v[k] = val;
    return v;
}

}  // namespace korvel::testing
