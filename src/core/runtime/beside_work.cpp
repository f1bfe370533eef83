/*
 * Starts a function at once, on a free worker of the blocking runtime or else on a new thread, and
 * waits for it in join() or the destructor. The constructor fills either task_ or own_, and join()
 * waits on whichever is set.
 */
#include "core/runtime/beside_work.h"

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/runtime/fetch_pool.h"
#include "core/runtime/threads.h"

namespace korvel {

BesideWork::BesideWork(std::function<void()> fn) {
    // Shared: a refused start drops its copy, and the thread then runs this one.
    auto work = std::make_shared<std::function<void()>>(std::move(fn));
    task_ = blocking_runtime().start_now([work](const CancelToken&) { (*work)(); });
    if (task_) return;
    std::vector<std::thread> own;
    auto started = start_thread(own, "work beside its caller", [work] { (*work)(); });
    if (!started) throw std::system_error(started.error().code, std::system_category(), started.error().message);
    own_ = std::move(own.front());
}

BesideWork::~BesideWork() { join(); }

void BesideWork::join() {
    if (task_) task_->wait();
    // joinable() is false after the first join, so the destructor skips the thread after an
    // explicit join().
    if (own_.joinable()) own_.join();
}

}  // namespace korvel
