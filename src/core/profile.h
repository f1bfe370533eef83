// The process-wide profiling registry: per-name counts and accumulated nanoseconds.
// Recording is always allowed (events are counted with profiling off); the KORVEL_PROFILE_DUMP
// switch only decides whether timed scopes (ProfileGuard) are started.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {
namespace profile {

__extension__ typedef unsigned __int128 u128;

// True when KORVEL_PROFILE_DUMP is exactly "1". Read once per process; lock-free afterwards.
bool enabled();

// Adds one recording of `nanos` to `name`'s entry (created at first use). Count and total
// saturate at their maximum. Thread-safe; threads record into separate shards, so hot event
// counters do not serialise on one lock.
void record(std::string_view name, u128 nanos);
// Counts an event: a recording of zero nanoseconds.
inline void event(std::string_view name) { record(name, 0); }

struct Totals {
    uint64_t count = 0;
    u128 total_nanos = 0;
    bool operator==(const Totals&) const = default;
};
// For tests: the entry of `name` summed over its shards, or nullopt when never recorded.
std::optional<Totals> read_for_test(std::string_view name);
// For tests: replaces the entry of `name` (creating it) with `totals`.
void set_for_test(std::string_view name, Totals totals);

}  // namespace profile

// A timed scope: started only when profiling is enabled; on destruction records the elapsed
// monotonic time under `name`. `name` must outlive the guard.
class ProfileGuard {
public:
    explicit ProfileGuard(std::string_view name);
    ~ProfileGuard();
    ProfileGuard(const ProfileGuard&) = delete;
    ProfileGuard& operator=(const ProfileGuard&) = delete;

    bool active() const { return active_; }

private:
    std::string_view name_;
    std::chrono::steady_clock::time_point start_;
    bool active_ = false;
};

}  // namespace korvel
