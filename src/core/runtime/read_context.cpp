#include "core/runtime/read_context.h"

#include <exception>
#include <string>
#include <vector>

#include "core/query_deadline.h"
#include "core/runtime/fetch_pool.h"
#include "core/runtime/runtime.h"

namespace korvel {

StorageResult<void> ReadContext::check() const {
    if (cancel.cancelled() || (deadline && Clock::now() >= *deadline))
        return err(StorageError(storage_error::Timeout{}));
    return query_deadline::check();
}

StorageResult<void> ReadContext::run_parallel(size_t count, size_t width,
                                              const std::function<StorageResult<void>(size_t)>& fn) const {
    std::vector<std::optional<StorageError>> failed(count);
    // Code below the snapshot still reads the thread's installed deadline: helpers keep it.
    const std::optional<query_deadline::Clock::time_point> installed = query_deadline::current();
    const std::function<bool(size_t)> body = [&](size_t i) {
        query_deadline::Scope scope(installed);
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
    else FetchPool::shared().run(count, width, body);
    for (auto& f : failed)
        if (f) return err(std::move(*f));
    return {};
}

}  // namespace korvel
