// The query deadline of the calling thread. A read that may run long (index scans, external
// sorts) checks it between steps; a thread with no deadline installed never times out.
#pragma once

#include <chrono>
#include <optional>

#include "core/error.h"

namespace korvel::query_deadline {

using Clock = std::chrono::steady_clock;

// The deadline installed on this thread, if any.
std::optional<Clock::time_point> current();

// StorageError::Timeout when this thread's deadline is installed and the clock is at or past it.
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

}  // namespace korvel::query_deadline
