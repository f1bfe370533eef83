// What travels with one read: its deadline, its cancellation flag and the runtime its fan-outs
// run on. The executor makes one per query and hands it to the
// snapshot; the long loops of a read check it once per batch (page, row group, table, run of
// partners), never per row.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.h"
#include "core/runtime/cancel.h"

namespace korvel {

class Runtime;

struct ReadContext {
    using Clock = std::chrono::steady_clock;

    std::optional<Clock::time_point> deadline;
    // Shared with whoever may cancel the read from another thread.
    CancelToken cancel;
    // Where the read's fan-outs run (a client's runtime, which outlives its reads); null: the
    // process-wide pool.
    Runtime* runtime = nullptr;

    // StorageError::Timeout once the deadline (or the calling thread's installed deadline) has
    // passed or the read was cancelled: whoever cancels a read has stopped waiting for it, so it
    // ends the way a read past its deadline does.
    StorageResult<void> check() const;

    // fn(0) .. fn(count - 1) on up to `width` threads, the caller's among them; the helpers keep
    // the caller's installed deadline. After a failure no later item starts; the first failure
    // by index is returned (a thrown exception counts as one).
    StorageResult<void> run_parallel(size_t count, size_t width,
                                     const std::function<StorageResult<void>(size_t)>& fn) const;
};

}  // namespace korvel
