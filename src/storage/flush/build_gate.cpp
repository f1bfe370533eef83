/*
 * Serializes builds through one process-wide flag guarded by a mutex and condition variable. A
 * caller of acquire waits in short slices until the flag clears, its deadline passes or its query
 * is cancelled, then receives a Permit that owns the flag. Releasing or destroying that Permit
 * clears the flag and wakes one waiter.
 */
#include "storage/flush/build_gate.h"

#include "storage/build/flush_settings.h"
#include "core/query_deadline.h"

namespace korvel::flush {

void BuildGate::Permit::release() {
    // A null gate_ marks a permit already released or moved from, so the destructor does nothing
    // after an explicit release.
    if (!gate_) return;
    {
        std::lock_guard<std::mutex> lock(gate_->mu_);
        gate_->held_ = false;
    }
    gate_->cv_.notify_one();
    gate_ = nullptr;
}

BuildGate& BuildGate::process() {
    static BuildGate gate;
    return gate;
}

StorageResult<BuildGate::Permit> BuildGate::acquire(uint64_t timeout_secs) {
    using clock = std::chrono::steady_clock;
    constexpr uint64_t kThirtyYears = 946080000;
    const auto now = clock::now();
    const uint64_t room = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now).count());
    // Clamping keeps now + secs from overflowing the clock: UINT64_MAX seconds becomes 946080000,
    // or room if that is smaller.
    const uint64_t secs = timeout_secs <= room ? timeout_secs : std::min(kThirtyYears, room);
    const auto deadline = now + std::chrono::seconds(static_cast<int64_t>(secs));
    std::unique_lock<std::mutex> lock(mu_);
    // Another build may hold the gate for a long while: the wait wakes now and then to see the
    // caller's cancellation (a flush cancelled here has built nothing).
    constexpr auto kCheckEvery = std::chrono::milliseconds(50);
    // With a timeout of 0 the deadline equals now, so the loop is skipped: a free gate is taken, a
    // held one fails at once.
    while (held_ && now < deadline) {
        const auto until = std::min(deadline, clock::now() + kCheckEvery);
        if (cv_.wait_until(lock, until, [&] { return !held_; })) break;
        // The cancellation check runs without the mutex, so a release is not held up by it; held_
        // is tested again after relocking.
        lock.unlock();
        KORVEL_TRY(query_deadline::check());
        lock.lock();
        if (clock::now() >= deadline) break;
    }
    if (held_)
        return err(StorageError::precondition(
            "flush build gate saturated for " + std::to_string(timeout_secs) +
            "s: another corpus-sized build is still running (possibly wedged on local spool I/O); this flush "
            "attempt is abandoned and will be retried"));
    held_ = true;
    return Permit(this);
}

}  // namespace korvel::flush
