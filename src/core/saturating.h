// Unsigned counters that stop at their maximum instead of wrapping around.
#pragma once

#include <cstdint>

namespace korvel {

// v + 1, or v when it is already 2^64-1.
inline constexpr uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }
// a + b, or 2^64-1 when the sum does not fit.
inline constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a * b, or 2^64-1 when the product does not fit.
inline constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace korvel
