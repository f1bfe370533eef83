// Ctrl-C during a blocking call. The call runs with the interpreter lock released, so Python's
// own signal handling cannot reach it until it returns; a watch turns a SIGINT that arrives
// meanwhile into the cancellation of the call's work, which stops at its next check with the
// guarantees of any cancelled call (nothing half-staged, the writer mutex released), and the
// call then raises what Python's handler raises: KeyboardInterrupt by default.
#pragma once

#include <Python.h>

#include <cstddef>
#include <mutex>

#include "core/cancel.h"
#include "core/query_deadline.h"

namespace korvel::py {

class InterruptWatch {
public:
    // Needs the interpreter lock. Watches only on Python's main thread (the only one Python
    // interrupts) and while Python itself handles SIGINT; otherwise the token never fires.
    InterruptWatch();
    // Needs no interpreter lock.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Fires when a SIGINT arrives during the watch. Hand it to the work as its cancellation.
    const CancelToken& token() const { return token_; }
    bool interrupted() const { return token_.cancelled(); }
    // Installs the token on the calling thread for the guard's lifetime: every check of the
    // work below (reads, builds, loads, commits) stops once it fires.
    [[nodiscard]] query_deadline::CancelScope cancel_scope() const { return query_deadline::CancelScope(token_); }

    // Takes `lock`'s mutex (a writer mutex another call may hold for long) unless a SIGINT ends
    // the wait first: true once held, false when interrupted. Unwatched, it waits as lock()
    // does. Needs no interpreter lock (and should not hold it while waiting).
    [[nodiscard]] bool lock(std::unique_lock<std::mutex>& lock) const;

    // Needs the interpreter lock. When a SIGINT cut the call short: runs Python's signal
    // handlers, which raise KeyboardInterrupt by default, raises KeyboardInterrupt itself when
    // they raised nothing (the call did not finish), and returns true. False otherwise.
    bool raise_if_interrupted();

private:
    CancelToken token_;
    size_t slot_ = 0;
    void* owner_ = nullptr;  // the watch state it registered with; null: not watching
};

}  // namespace korvel::py
