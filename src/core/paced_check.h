// A check of the thread's installed limits paced for a loop that steps many times: the loop calls
// step() per element and pays for a real check only now and then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/error.h"
#include "core/query_deadline.h"

namespace korvel {

// Checks the installed limits (query_deadline::check) every 4096 steps, or sooner once 10 ms have
// passed since the last check (the clock is read every 64 steps). Cheap steps are checked rarely
// enough to cost nothing, and slow ones (a record decoded, a node looked up per row) still leave
// no long stretch unchecked. One per loop and thread; not thread-safe.
class PacedCheck {
public:
    StorageResult<void> step() {
        if ((++steps_ & 63u) != 0) return {};
        const bool counted = (steps_ & 4095u) == 0;
        if (!counted && !clock_checks_on()) return {};
        const auto now = query_deadline::Clock::now();
        if (!counted && now - last_ < std::chrono::milliseconds(10)) return {};
        last_ = now;
        return query_deadline::check();
    }

    // On by default. Off (for tests), every paced loop checks by counts only, and work sized by
    // how long it takes keeps its starting size: a run makes the same checks whatever the
    // machine's speed, so a test may count them or cut the work at each in turn.
    static bool clock_checks_on() { return clock_checks_.load(std::memory_order_relaxed); }
    static void set_clock_checks(bool on) { clock_checks_.store(on, std::memory_order_relaxed); }

private:
    static inline std::atomic<bool> clock_checks_{true};
    uint64_t steps_ = 0;
    query_deadline::Clock::time_point last_ = query_deadline::Clock::now();
};

}  // namespace korvel
