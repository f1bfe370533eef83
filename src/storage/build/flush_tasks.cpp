#include "storage/build/flush_tasks.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvel::flush {

StorageResult<void> run_tasks(std::vector<FlushTask>& tasks, size_t width) {
    std::atomic<size_t> next{0};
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
    auto worker = [&] {
        for (size_t i = next++; i < tasks.size(); i = next++) {
            auto r = run_one(tasks[i]);
            if (!r) {
                std::lock_guard<std::mutex> lock(mu);
                if (!first_failure) first_failure = std::move(r).error();
            }
        }
    };
    std::vector<std::thread> pool;
    const size_t wanted = std::min(width, tasks.size());
    try {
        for (size_t t = 1; t < wanted; ++t) pool.emplace_back(worker);
    } catch (...) {
        // Fewer threads than wanted: the calling thread takes what is left.
    }
    worker();
    for (auto& th : pool) th.join();
    if (first_failure) return err(std::move(*first_failure));
    return {};
}

}  // namespace korvel::flush
