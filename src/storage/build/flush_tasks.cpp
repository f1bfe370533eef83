#include "storage/build/flush_tasks.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "core/query_deadline.h"
#include "core/runtime/fetch_pool.h"

namespace korvel::flush {

StorageResult<void> run_tasks(std::vector<FlushTask>& tasks, size_t width) {
    std::mutex mu;
    std::optional<StorageError> first_failure;
    auto run_one = [](FlushTask& task) -> StorageResult<void> {
        try {
            return task();
        } catch (const std::exception& e) {
            return err(StorageError::invariant(std::string("flush task failed: ") + e.what()));
        } catch (...) {
            return err(StorageError::invariant("flush task failed: unknown failure"));
        }
    };
    // Every task runs even after a failure: a task may own work (a multipart upload, a spool
    // file) that only its own end settles.
    // The caller's cancellation reaches the builds' loops on the workers too.
    const query_deadline::Limits limits = query_deadline::installed();
    run_blocking_batch(tasks.size(), width, [&](size_t i) {
        const query_deadline::Scope scope(limits);
        auto r = run_one(tasks[i]);
        if (!r) {
            std::lock_guard<std::mutex> lock(mu);
            if (!first_failure) first_failure = std::move(r).error();
        }
        return true;
    });
    if (first_failure) return err(std::move(*first_failure));
    return {};
}

}  // namespace korvel::flush
