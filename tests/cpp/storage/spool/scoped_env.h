// Sets or unsets environment variables for one test and restores them afterwards.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvel::testing {

// The environment belongs to the whole process, so instances that overlap on a name must end in
// reverse order, as nested scopes do.
class ScopedEnv {
public:
    ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = ::getenv(name.c_str());
            // Copied before apply runs, because setenv may invalidate the pointer getenv returned.
            // An empty optional records that the variable was unset, so the destructor removes it
            // again.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ScopedEnv(const std::string& name, std::optional<std::string> value)
        : ScopedEnv(std::map<std::string, std::optional<std::string>>{{name, std::move(value)}}) {}
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        // The last argument of 1 makes setenv replace an existing value.
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvel::testing
