// What travels with one read: its deadline, its cancellation flag, its budget and the runtime
// its fan-outs run on. The executor makes one per query and hands it to the snapshot; the long
// loops of a read check it once per batch (page, row group, table, run of partners), never per
// row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/cancel.h"
#include "core/error.h"
#include "core/query_deadline.h"

namespace korvel {

class Runtime;

// Rows and bytes one read may decode, counted across every thread of the read. Thread-safe.
class ReadBudget {
public:
    ReadBudget(std::optional<uint64_t> max_rows, std::optional<uint64_t> max_bytes)
        : max_rows_(max_rows), max_bytes_(max_bytes) {}

    // Adds to the counts; StorageError::ReadBudgetExceeded once either passes its limit (and on
    // every charge after).
    StorageResult<void> charge(uint64_t rows, uint64_t bytes);
    uint64_t rows() const { return rows_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    const std::optional<uint64_t> max_rows_;
    const std::optional<uint64_t> max_bytes_;
    std::atomic<uint64_t> rows_{0};
    std::atomic<uint64_t> bytes_{0};
};

struct ReadContext {
    using Clock = std::chrono::steady_clock;

    std::optional<Clock::time_point> deadline;
    // Shared with whoever may cancel the read from another thread.
    CancelToken cancel;
    // Shared by copies of the context; null: unbounded.
    std::shared_ptr<ReadBudget> budget;
    // Where the read's fan-outs run (a client's runtime, which outlives its reads); null: the
    // calling thread's current runtime, else the process-wide pool.
    Runtime* runtime = nullptr;

    // StorageError::Cancelled once the read (or the calling thread's installed flag) was
    // cancelled, StorageError::Timeout once the deadline (or the installed one) has passed.
    StorageResult<void> check() const;

    // check(), then charges the budget (when there is one) for a batch just decoded.
    StorageResult<void> charge(uint64_t rows, uint64_t bytes = 0) const;

    // This context's deadline and flag joined with what the calling thread has installed: the
    // earlier deadline; this read's flag, and an installed flag of another read beside it.
    query_deadline::Limits limits() const;

    // Installs limits() on the calling thread for the guard's lifetime, so the checks of code
    // below the snapshot honour this read.
    [[nodiscard]] query_deadline::Scope install() const { return query_deadline::Scope(limits()); }

    // fn(0) .. fn(count - 1) on up to `width` threads, the caller's among them, each with
    // limits() installed. After a failure no later item starts; the first failure by index is
    // returned (a thrown exception counts as one).
    StorageResult<void> run_parallel(size_t count, size_t width,
                                     const std::function<StorageResult<void>(size_t)>& fn) const;
};

}  // namespace korvel
