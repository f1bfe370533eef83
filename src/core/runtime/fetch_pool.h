// A small process-wide pool of reusable threads for the cache's parallel store reads, so that
// a read with several misses does not start threads of its own. The range cache is shared by
// every client of the process, so its fetches cannot run on one client's runtime.
//
// A caller hands the pool a batch of independent items and works on the batch itself; idle
// workers join in, up to the batch's width. Since the caller always drains its own batch, a
// batch started from inside a worker (the page reads of one range among a batch of ranges)
// never waits for a free worker, and a pool without any worker (none could be started) still
// finishes every batch on the callers' threads.
#pragma once

#include <cstddef>
#include <functional>

#include "core/runtime/runtime.h"

namespace korvel {

class FetchPool {
public:
    // Workers the pool keeps at most, over all callers.
    static constexpr size_t kMaxWorkers = 16;

    // The pool every range read shares; its workers start on first need. It lives for the
    // whole process, and a child made by fork() starts with an empty pool of its own.
    static FetchPool& shared();

    // Its workers are idle between reads, so it is not joined at interpreter exit.
    FetchPool() : runtime_(kMaxWorkers, false) {}
    FetchPool(const FetchPool&) = delete;
    FetchPool& operator=(const FetchPool&) = delete;

    // Runs body(i) for i in [0, n), in index order of starting, on the calling thread and at
    // most width - 1 workers. Once a body returns false no item past its index is started;
    // every item below the lowest such index runs.
    // Returns when every started item has finished. An exception thrown by a body is rethrown
    // here, on the caller's thread, after the batch has stopped.
    void run(size_t n, size_t width, const std::function<bool(size_t)>& body) {
        runtime_.run_batch(n, width, body);
    }

    // Workers started so far (for tests).
    size_t workers() const { return runtime_.workers(); }

    Runtime& runtime() { return runtime_; }

private:
    Runtime runtime_;
};

// Where the calling thread's blocking work (builds, uploads, local-file I/O) runs: its current
// runtime, or the shared pool's when it has none.
Runtime& blocking_runtime();

// Runs a batch as Runtime::run_batch does, on blocking_runtime().
void run_blocking_batch(size_t n, size_t width, const std::function<bool(size_t)>& body);

}  // namespace korvel
