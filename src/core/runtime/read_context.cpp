/*
 * Decides whether a read may go on, and carries its limits onto the threads that help it. charge()
 * checks cancellation and deadlines before it adds to the shared budget. run_parallel() installs
 * limits() around each item, so code further down sees the same deadline and flags on a helper
 * thread as on the caller's.
 */
#include "core/runtime/read_context.h"

#include <exception>
#include <string>
#include <vector>

#include "core/runtime/fetch_pool.h"
#include "core/runtime/runtime.h"

namespace korvel {

StorageResult<void> ReadBudget::charge(uint64_t rows, uint64_t bytes) {
    // fetch_add returns the old total, so adding rows gives the total including this call: with a
    // limit of 100, charges of 60 and 40 pass and one more row fails. A failed charge is not taken
    // back, so later ones fail too.
    const uint64_t r = rows_.fetch_add(rows, std::memory_order_relaxed) + rows;
    const uint64_t b = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (max_rows_ && r > *max_rows_) return err(StorageError(storage_error::ReadBudgetExceeded{"rows", *max_rows_}));
    if (max_bytes_ && b > *max_bytes_)
        return err(StorageError(storage_error::ReadBudgetExceeded{"bytes", *max_bytes_}));
    return {};
}

StorageResult<void> ReadContext::check() const {
    if (cancel.cancelled()) return err(StorageError(storage_error::Cancelled{}));
    if (deadline && Clock::now() >= *deadline) return err(StorageError(storage_error::Timeout{}));
    return query_deadline::check();
}

StorageResult<void> ReadContext::charge(uint64_t rows, uint64_t bytes) const {
    KORVEL_TRY(check());
    if (budget) KORVEL_TRY(budget->charge(rows, bytes));
    return {};
}

query_deadline::Limits ReadContext::limits() const {
    query_deadline::Limits joined = query_deadline::installed();
    if (deadline && (!joined.deadline || *deadline < *joined.deadline)) joined.deadline = deadline;
    if (joined.cancel && !(*joined.cancel == cancel)) joined.enclosing = joined.cancel;
    joined.cancel = cancel;
    return joined;
}

StorageResult<void> ReadContext::run_parallel(size_t count, size_t width,
                                              const std::function<StorageResult<void>(size_t)>& fn) const {
    // One slot per item lets threads record failures without a lock, and the scan after the batch
    // picks the lowest index, whichever failed first in time.
    std::vector<std::optional<StorageError>> failed(count);
    // Code below the snapshot reads the thread's installed limits: every helper gets this read's.
    const query_deadline::Limits limits_of_read = limits();
    const std::function<bool(size_t)> body = [&](size_t i) {
        query_deadline::Scope scope(limits_of_read);
        try {
            auto r = fn(i);
            if (r) return true;
            failed[i].emplace(std::move(r).error());
        } catch (const std::exception& e) {
            failed[i].emplace(StorageError::invariant(std::string("parallel work: ") + e.what()));
        }
        return false;
    };
    if (runtime != nullptr) runtime->run_batch(count, width, body);
    else run_blocking_batch(count, width, body);
    for (auto& f : failed)
        if (f) return err(std::move(*f));
    return {};
}

}  // namespace korvel
