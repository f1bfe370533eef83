// Starting threads without exceptions: a thread the system can't create is an error value, so
// callers join what they started and report it instead of letting std::thread throw.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "core/error.h"

namespace korvel {

// Starts a thread running `fn` and appends it to `into`. On failure nothing is appended and the
// error names `what`; the threads already in `into` are the caller's to stop and join.
Result<void, IoError> start_thread(std::vector<std::thread>& into, const char* what,
                              std::function<void()> fn);

// The processors the system reports, at least 1: the width a parallel loop asks for.
size_t hardware_threads();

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
