// The read limits of the calling thread: a deadline and the query's cancellation flag. Code
// below the snapshot (index scans, external sorts, page decoders) sees no read context, so the
// executor installs the query's limits here for the query's run and every fan-out forwards them;
// those loops check between steps. A thread with nothing installed never stops.
#pragma once

#include <chrono>
#include <optional>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::query_deadline {

using Clock = std::chrono::steady_clock;

// What a thread has installed. Nothing set: no limit.
struct Limits {
    std::optional<Clock::time_point> deadline;
    std::optional<CancelToken> cancel;
    // The flag of an enclosing read whose own loops are not running here (a read started from
    // inside another one's fan-out).
    std::optional<CancelToken> enclosing;
};

// The deadline installed on this thread, if any.
std::optional<Clock::time_point> current();
// Everything installed on this thread.
Limits installed();

// StorageError::Cancelled once an installed flag is raised, else StorageError::Timeout when the
// installed deadline is at or past the clock.
StorageResult<void> check();

// For tests: `observer` runs at the start of every check() on any thread until it is reset to
// nullptr (tests count the checks of a piece of work, or cancel it at a chosen one).
using CheckObserver = void (*)();
void set_check_observer(CheckObserver observer);

// Installs limits on this thread for the guard's lifetime, restoring the previous ones after.
// A bare deadline replaces the deadline and keeps the installed flag.
class Scope {
public:
    explicit Scope(std::optional<Clock::time_point> deadline);
    explicit Scope(Limits limits);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Limits previous_;
};

// Installs `token` as this thread's cancellation flag for the guard's lifetime, keeping the
// installed deadline: once the token fires, every check on this thread reports Cancelled.
class CancelScope : public Scope {
public:
    explicit CancelScope(CancelToken token);
};

}  // namespace korvel::query_deadline
