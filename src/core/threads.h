// Starting threads without exceptions: a thread the system can't create is an error value, so
// callers join what they started and report it instead of letting std::thread throw.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "core/error.h"

namespace korvel {

// Starts a thread running `fn` and appends it to `into`. On failure nothing is appended and the
// error names `what`; the threads already in `into` are the caller's to stop and join.
Result<void, IoError> start_thread(std::vector<std::thread>& into, const char* what,
                              std::function<void()> fn);

// One piece of work at a time off the caller's thread (freeing a large structure, say): run()
// first waits for the previous piece, so at most one is ever pending; the destructor waits too.
// When no thread can start, the work runs on the caller's thread.
class BackgroundWork {
public:
    BackgroundWork() = default;
    ~BackgroundWork() { wait(); }
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    void run(const char* what, std::function<void()> fn);
    // Returns once the pending piece (if any) has ended.
    void wait();

private:
    std::vector<std::thread> thread_;  // at most one
};

// Test seam: while alive, the calling thread may start `allowed` more threads; later starts fail
// as the system would. Not nestable.
class ScopedThreadStartLimit {
public:
    explicit ScopedThreadStartLimit(int allowed);
    ~ScopedThreadStartLimit();
    ScopedThreadStartLimit(const ScopedThreadStartLimit&) = delete;
    ScopedThreadStartLimit& operator=(const ScopedThreadStartLimit&) = delete;
};

}  // namespace korvel
