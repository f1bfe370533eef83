// The query switches the planner and the executors read on every query (nothing is cached):
// `KORVEL_WCOJ` (multi-way join planning) and `KORVEL_FACTORIZE` (the factorised executor).
// Both are read by env::trimmed_flag.
#pragma once

#include "core/env.h"

namespace korvel::query_switches {

inline bool wcoj_enabled(const env::Lookup& env = env::process()) {
    return env::trimmed_flag(env("KORVEL_WCOJ"));
}
inline bool factorize_enabled(const env::Lookup& env = env::process()) {
    return env::trimmed_flag(env("KORVEL_FACTORIZE"));
}

}  // namespace korvel::query_switches
