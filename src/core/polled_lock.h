// A wait for a mutex that its caller's cancellation can end: another call may hold the mutex for
// long (a flush, a long commit, a compaction pass), and a cancelled caller must not wait it out.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <thread>

#include "core/cancel.h"

namespace korvel {

// Takes `lock` (a std::unique_lock, or anything with try_lock) unless `stop()` answers true
// first: true once held, false when stopped, and then nothing is held. `stop` is asked between
// tries, never once the lock is taken. Meant for a caller that holds no other lock.
template <class Lockable, class Stop>
    requires std::predicate<Stop&>
bool lock_unless(Lockable& lock, Stop&& stop) {
    // std::mutex has no timed wait: polled, first often (the holder is usually about done), then
    // every few milliseconds, well within the tenth of a second a cancel may take.
    auto pause = std::chrono::microseconds(50);
    while (!lock.try_lock()) {
        if (stop()) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    return true;
}

// The same, stopped once `token` is cancelled.
template <class Lockable>
bool lock_unless(Lockable& lock, const CancelToken& token) {
    return lock_unless(lock, [&] { return token.cancelled(); });
}

}  // namespace korvel
