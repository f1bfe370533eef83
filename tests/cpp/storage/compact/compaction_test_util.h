// Helpers shared by the compaction tests.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace korvel::testing {

// The integer a test wrote, or INT64_MIN for any other value.
inline int64_t i64_of(const Value& v) {
    const auto* p = v.get_if<int64_t>();
    return p ? *p : INT64_MIN;
}

}  // namespace korvel::testing
