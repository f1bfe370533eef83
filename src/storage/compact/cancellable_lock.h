// The pass's waits for the compaction lock and the writer mutex: another call (a flush, a long
// commit, another pass) may hold either for long, and a cancelled pass must not wait it out.
#pragma once

#include <mutex>
#include <optional>

#include "core/cancel.h"
#include "core/error.h"
#include "core/polled_lock.h"
#include "core/query_deadline.h"
#include "storage/compact/prepare_compaction.h"

namespace korvel::compact {

// Why the pass must stop, if it must: `cancel` fired (the error of a pass cancelled before its
// install), or a flag installed on this thread did (Cancelled, as the pass's checks report).
// Reads the flags without a check(), so polling a wait adds nothing to the checks tests count.
inline std::optional<StorageError> pass_cancelled(const CancelToken* cancel) {
    if (cancel != nullptr && cancel->cancelled()) return StorageError::precondition(kCancelledMessage);
    const query_deadline::Limits installed = query_deadline::installed();
    if ((installed.cancel && installed.cancel->cancelled()) || (installed.enclosing && installed.enclosing->cancelled()))
        return StorageError(storage_error::Cancelled{});
    return std::nullopt;
}

// Takes `mu` unless the pass is cancelled first, and then holds nothing.
inline StorageResult<std::unique_lock<std::mutex>> lock_unless_cancelled(std::mutex& mu, const CancelToken* cancel) {
    std::unique_lock<std::mutex> lock(mu, std::defer_lock);
    std::optional<StorageError> stop;
    const auto stopped = [&] {
        stop = pass_cancelled(cancel);
        return stop.has_value();
    };
    if (!lock_unless(lock, stopped)) return err(std::move(*stop));
    return lock;
}

}  // namespace korvel::compact
