// Work that must run beside its caller, which waits on it while it runs: the other end of a
// bounded hand-off (a builder fed by the caller through a channel). It takes a worker of the
// caller's blocking runtime that is free now; when none is, it gets a thread of its own for its
// run, since a place in the queue could leave both ends waiting for good. Such threads are
// bounded by the callers waiting on them.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "core/runtime/runtime.h"

namespace korvel {

class BesideWork {
public:
    // Starts `fn`; throws std::system_error, as std::thread does, when no thread can run it
    // (the caller may then do the work itself, where it can).
    explicit BesideWork(std::function<void()> fn);
    // Joins.
    ~BesideWork();
    BesideWork(const BesideWork&) = delete;
    BesideWork& operator=(const BesideWork&) = delete;

    // Returns once `fn` has ended. An exception of `fn` must not leave it (callers catch inside).
    void join();

private:
    std::optional<TaskHandle> task_;
    std::thread own_;
};

}  // namespace korvel
