// Long robustness tests (random kills, power cuts, large random models) run a sample of their
// rounds in CI and their full count under scripts/soak, which sets KORVEL_SOAK=1. A sampled run
// draws a fresh seed each time, so CI covers new ground on every run; the seed is printed with
// any failure, and KORVEL_TEST_SEED=<n> replays it (in either mode).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace korvel::testing {

inline bool soak_mode() {
    const char* v = std::getenv("KORVEL_SOAK");
    return v != nullptr && std::string(v) == "1";
}

// `full` under scripts/soak, `sampled` otherwise.
template <class N>
N soak_rounds(N full, N sampled) {
    return soak_mode() ? full : sampled;
}

// The seed of a sampled test: KORVEL_TEST_SEED when set, the test's own fixed seed under
// scripts/soak (the full run stays the one it always was), otherwise a fresh one.
inline uint64_t soak_seed(uint64_t fixed) {
    if (const char* v = std::getenv("KORVEL_TEST_SEED")) return std::strtoull(v, nullptr, 10);
    if (soak_mode()) return fixed;
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Puts the seed into every failure message of the enclosing scope.
#define KORVEL_SEED_TRACE(seed) \
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KORVEL_TEST_SEED=" + std::to_string(seed) + ")")

}  // namespace korvel::testing
