// Long robustness tests (random kills, power cuts, large random models) run a sample of their
// rounds in CI and their full count under scripts/soak, which sets KORVEL_SOAK=1. A sampled run
// draws a fresh seed each time, so CI covers new ground on every run; the seed is printed with
// any failure, and KORVEL_TEST_SEED=<n> replays it (in either mode).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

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

// The seed of a randomized test that runs whole in CI: KORVEL_TEST_SEED when set (to replay a
// printed seed), otherwise a fresh one.
inline uint64_t test_seed() {
    if (const char* v = std::getenv("KORVEL_TEST_SEED")) return std::strtoull(v, nullptr, 10);
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Puts the seed into every failure message of the enclosing scope.
#define KORVEL_SEED_TRACE(seed) \
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KORVEL_TEST_SEED=" + std::to_string(seed) + ")")

// Starts this test binary again in a child process that runs only the test `test`, with `env`
// set in (added to or replacing) this process's environment. Everything the child uses is built
// before the fork: a child of a threaded process may only make async-signal-safe calls before
// exec, and a setenv there could wait forever on an allocator lock another thread held.
inline pid_t spawn_test_child(const std::string& test,
                              const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }))
            entries.emplace_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "korvel_tests";
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid != 0) return pid;
    execve("/proc/self/exe", argv, envp.data());
    _exit(7);
}

}  // namespace korvel::testing
