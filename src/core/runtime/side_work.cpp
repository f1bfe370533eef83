/*
 * Runs one function at most once, on a worker or on the joining thread, whichever claims it first.
 * The queued task and the SideWork share a State, and the step from Queued to Running under its
 * mutex picks the winner. A worker that loses returns at once, while a join() that loses waits for
 * Ended.
 */
#include "core/runtime/side_work.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/runtime/fetch_pool.h"

namespace korvel {

struct SideWork::State {
    enum class Stage { Queued, Running, Ended };
    std::mutex mu;
    std::condition_variable ended;
    Stage stage = Stage::Queued;
    std::function<void()> fn;
    std::exception_ptr thrown;

    // Runs the work unless someone already took it; true when this call ran it.
    bool claim_and_run() {
        std::function<void()> taken;
        {
            std::lock_guard lock(mu);
            if (stage != Stage::Queued) return false;
            stage = Stage::Running;
            // Taken out under the lock so that the work itself runs with the mutex free.
            taken.swap(fn);
        }
        std::exception_ptr e;
        try {
            taken();
        } catch (...) {
            e = std::current_exception();
        }
        taken = nullptr;  // its captures go before a joiner wakes
        std::lock_guard lock(mu);
        thrown = e;
        stage = Stage::Ended;
        ended.notify_all();
        return true;
    }
};

SideWork::SideWork(std::function<void()> fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    // A worker that finds the work already taken by join() leaves at once.
    blocking_runtime().spawn([state = state_](const CancelToken&) { state->claim_and_run(); });
}

SideWork::~SideWork() {
    try {
        join();
    } catch (...) {
    }
}

SideWork& SideWork::operator=(SideWork&& other) {
    if (this != &other) {
        // The old piece must end before its state is replaced, as nothing could join it
        // afterwards; what it threw is dropped.
        try {
            join();
        } catch (...) {
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

void SideWork::join() {
    if (!state_) return;
    if (!state_->claim_and_run()) {
        std::unique_lock lock(state_->mu);
        state_->ended.wait(lock, [&] { return state_->stage == State::Stage::Ended; });
    }
    // Emptying state_ before the rethrow makes a second join() return at once.
    std::shared_ptr<State> done = std::move(state_);
    if (done->thrown) std::rethrow_exception(done->thrown);
}

void BackgroundWork::run(const char*, std::function<void()> fn) {
    // Rethrows what the previous piece threw, and then fn is not queued.
    wait();
    pending_ = SideWork(std::move(fn));
}

void BackgroundWork::wait() { pending_.join(); }

}  // namespace korvel
