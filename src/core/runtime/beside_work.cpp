#include "core/runtime/beside_work.h"

#include <memory>
#include <utility>

#include "core/runtime/fetch_pool.h"

namespace korvel {

BesideWork::BesideWork(std::function<void()> fn) {
    // Shared: a refused start drops its copy, and the thread then runs this one.
    auto work = std::make_shared<std::function<void()>>(std::move(fn));
    task_ = blocking_runtime().start_now([work](const CancelToken&) { (*work)(); });
    if (!task_) own_ = std::thread([work] { (*work)(); });
}

BesideWork::~BesideWork() { join(); }

void BesideWork::join() {
    if (task_) task_->wait();
    if (own_.joinable()) own_.join();
}

}  // namespace korvel
