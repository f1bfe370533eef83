// The process-wide flush build gate: one permit, so at most one corpus-sized build (a flush's
// objects) runs in the process at a time, across all clients. Uploads and commits never hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "core/error.h"
#include "storage/build/flush_settings.h"

namespace korvel::flush {

class BuildGate {
public:
    // Held permit; releasing wakes one waiter. Movable, released on destruction.
    class Permit {
    public:
        explicit Permit(BuildGate* gate) : gate_(gate) {}
        Permit(Permit&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Permit& operator=(Permit&&) = delete;
        ~Permit() { release(); }
        void release();

    private:
        BuildGate* gate_;
    };

    // The one gate of the process; never closed.
    static BuildGate& process();
    // Waits at most `timeout_secs` (a deadline past the clock's range becomes thirty years).
    StorageResult<Permit> acquire(uint64_t timeout_secs);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

// Waits for the gate (KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS, read anew each time), runs `step`
// on this thread and releases the permit as soon as it returns, whatever it returns. A step that
// throws is reported as a failed build task; nothing escapes.
template <class T>
StorageResult<T> run_gated(const std::function<StorageResult<T>()>& step);


template <class T>
StorageResult<T> run_gated(const std::function<StorageResult<T>()>& step) {
    auto permit = KORVEL_TRY(BuildGate::process().acquire(gate_timeout()));
    try {
        auto result = step();
        permit.release();
        return result;
    } catch (const std::exception& e) {
        return err(StorageError::invariant(std::string("flush SST build task failed: ") + e.what()));
    } catch (...) {
        return err(StorageError::invariant("flush SST build task failed: unknown failure"));
    }
}

}  // namespace korvel::flush
