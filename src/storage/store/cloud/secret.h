// A credential text that never shows itself: debug and display forms print a placeholder, so a
// secret cannot reach an error message or a log by accident.
#pragma once

#include <string>
#include <string_view>

namespace korvel::cloud {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    bool empty() const { return value_.empty(); }
    // The secret itself, for signing only.
    const std::string& reveal() const { return value_; }
    // What debug forms show in its place.
    std::string debug() const { return value_.empty() ? "None" : "Some(<redacted>)"; }

private:
    std::string value_;
};

}  // namespace korvel::cloud
