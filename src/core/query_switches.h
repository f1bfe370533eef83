// The query switches of the planner and the executors: `KORVEL_WCOJ` (multi-way join planning)
// and `KORVEL_FACTORIZE` (the factorised executor), both read by env::trimmed_flag. A client
// reads them once when it opens (`read`), so its requests never touch the environment.
#pragma once

#include "core/env.h"

namespace korvel::query_switches {

inline bool wcoj_enabled(const env::Lookup& env = env::process()) {
    return env::trimmed_flag(env("KORVEL_WCOJ"));
}
inline bool factorize_enabled(const env::Lookup& env = env::process()) {
    return env::trimmed_flag(env("KORVEL_FACTORIZE"));
}

// Both switches as values.
struct Switches {
    bool wcoj = false;
    bool factorize = false;
    bool operator==(const Switches&) const = default;
};

inline Switches read(const env::Lookup& env = env::process()) {
    return Switches{wcoj_enabled(env), factorize_enabled(env)};
}

}  // namespace korvel::query_switches
