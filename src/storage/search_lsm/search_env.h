// The lenient reading of the search limits: a bad value falls back to the default, so a typo in
// a limit never stops a query.
#pragma once

#include <cstdint>

#include "core/env.h"

namespace korvel::search_env {

// The variable trimmed of Unicode white space and read as an unsigned decimal with an optional
// "+"; `fallback` when it is unset, not UTF-8, empty, malformed or above the u64 range.
uint64_t u64_or_default(const char* name, uint64_t fallback, const env::Lookup& env = env::process());

}  // namespace korvel::search_env
