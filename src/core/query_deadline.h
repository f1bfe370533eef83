// The query deadline of the calling thread. A read that may run long (index scans, external
// sorts) checks it between steps; a thread with no deadline installed never times out.
#pragma once

#include <chrono>
#include <optional>

#include "core/error.h"
#include <atomic>

namespace korvel::query_deadline {

using Clock = std::chrono::steady_clock;

// The deadline installed on this thread, if any.
std::optional<Clock::time_point> current();

// StorageError::Timeout when this thread's deadline is installed and the clock is at or past it,
// or when its installed cancellation has fired.
StorageResult<void> check();

// Installs a deadline on this thread for the guard's lifetime, restoring the previous one after.
class Scope {
public:
    explicit Scope(std::optional<Clock::time_point> deadline);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::optional<Clock::time_point> previous_;
};

// Installs a cancellation flag on this thread for the guard's lifetime: once it is set, every
// place that checks the deadline stops the work as a passed deadline would (the caller has
// stopped waiting for it). `flag` (a CancelToken's) must outlive the guard.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

}  // namespace korvel::query_deadline
