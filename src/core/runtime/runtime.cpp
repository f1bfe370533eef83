#include "core/runtime/runtime.h"

#include <cxxabi.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>

#include "core/runtime/threads.h"

namespace korvel {
namespace runtime_detail {

struct Task {
    enum class Stage { Queued, Running, Ended };

    std::function<void(const CancelToken&)> fn;
    CancelToken token;
    std::mutex mu;
    std::condition_variable ended;
    Stage stage = Stage::Queued;
    TaskOutcome outcome = TaskOutcome::Cancelled;
    // Started by start_now: a worker was counted for it and its caller waits on it, so a
    // shutdown still runs it.
    bool pinned = false;

    // Queued -> ended as cancelled; a task already started is left to its token.
    void drop() {
        std::function<void(const CancelToken&)> gone;
        std::lock_guard lock(mu);
        if (stage != Stage::Queued) return;
        gone.swap(fn);  // its captures go once the lock is let go
        stage = Stage::Ended;
        ended.notify_all();
    }
    bool start() {
        std::lock_guard lock(mu);
        if (stage != Stage::Queued) return false;
        stage = Stage::Running;
        return true;
    }
    void run() {
        TaskOutcome o = TaskOutcome::Finished;
        try {
            fn(token);
        } catch (abi::__forced_unwind&) {
            throw;  // the thread itself is being ended (pthread_exit): it must not be swallowed
        } catch (...) {
            o = TaskOutcome::Failed;
        }
        // The captures go before a waiter wakes, so wait() means nothing of the task is left.
        fn = nullptr;
        std::lock_guard lock(mu);
        stage = Stage::Ended;
        outcome = o;
        ended.notify_all();
    }
};

struct Batch {
    const std::function<bool(size_t)>* body = nullptr;
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop_after{SIZE_MAX};
    std::atomic<bool> failed{false};
    std::exception_ptr thrown;  // set once, by the first body that threw
    std::mutex mu;
    std::condition_variable idle;
    size_t active = 0;    // helpers inside work()
    bool closed = false;  // the caller has left: late helpers must not touch `body`

    void stop_at(size_t i) {
        size_t cur = stop_after.load();
        while (i < cur && !stop_after.compare_exchange_weak(cur, i)) {
        }
    }
    void work() {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            if (i > stop_after.load()) return;  // indexes only grow: nothing left to start
            bool ok = false;
            try {
                ok = (*body)(i);
            } catch (...) {
                if (!failed.exchange(true)) thrown = std::current_exception();
            }
            if (!ok) stop_at(i);
        }
    }
    void help() {
        {
            std::lock_guard lock(mu);
            if (closed) return;
            ++active;
        }
        work();
        std::lock_guard lock(mu);
        if (--active == 0) idle.notify_all();
    }
    void close() {
        std::unique_lock lock(mu);
        closed = true;
        idle.wait(lock, [&] { return active == 0; });
    }
};

}  // namespace runtime_detail

using runtime_detail::Batch;
using runtime_detail::Task;

// Every live runtime, for shutdown_all() and for a forked child, where none of the parent's
// workers exist.
struct RuntimeRegistry {
    std::mutex mu;
    std::vector<Runtime*> live;

    static RuntimeRegistry& get() {
        // Never destroyed: runtimes that are never dropped may unregister after static exit.
        static RuntimeRegistry* r = [] {
            auto* reg = new RuntimeRegistry;
            pthread_atfork(nullptr, nullptr, [] {
                RuntimeRegistry& self = get();
                new (&self.mu) std::mutex;
                for (Runtime* rt : self.live) rt->forget_after_fork();
            });
            return reg;
        }();
        return *r;
    }
};

// ---- TaskHandle

void TaskHandle::cancel() const {
    if (!task_) return;
    task_->token.cancel();
    task_->drop();
}

TaskOutcome TaskHandle::wait() const {
    if (!task_) return TaskOutcome::Cancelled;
    std::unique_lock lock(task_->mu);
    task_->ended.wait(lock, [&] { return task_->stage == Task::Stage::Ended; });
    return task_->outcome;
}

bool TaskHandle::done() const {
    if (!task_) return true;
    std::lock_guard lock(task_->mu);
    return task_->stage == Task::Stage::Ended;
}

const CancelToken& TaskHandle::token() const {
    static const CancelToken none;
    return task_ ? task_->token : none;
}

// ---- Runtime

namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

Runtime* Runtime::current() { return t_current; }

Runtime::Use::Use(Runtime* runtime) : previous_(t_current) {
    if (runtime != nullptr) t_current = runtime;
}

Runtime::Use::~Use() { t_current = previous_; }

Runtime::Runtime(size_t max_workers, bool joined_at_exit)
    : max_workers_(std::max<size_t>(max_workers, 1)), joined_at_exit_(joined_at_exit) {
    RuntimeRegistry& reg = RuntimeRegistry::get();
    std::lock_guard lock(reg.mu);
    reg.live.push_back(this);
}

Runtime::~Runtime() {
    shutdown();
    RuntimeRegistry& reg = RuntimeRegistry::get();
    std::lock_guard lock(reg.mu);
    reg.live.erase(std::find(reg.live.begin(), reg.live.end(), this));
}

size_t Runtime::default_workers() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
}

void Runtime::shutdown_all() {
    RuntimeRegistry& reg = RuntimeRegistry::get();
    // Held throughout, so no runtime is destroyed while it is being shut down here.
    std::lock_guard lock(reg.mu);
    for (Runtime* rt : reg.live)
        if (rt->joined_at_exit_) rt->shutdown();
}

void Runtime::forget_after_fork() {
    // The fork may have caught these held by threads that do not exist here; what the parent's
    // threads own is leaked rather than destroyed.
    new (&mu_) std::mutex;
    new (&wake_) std::condition_variable;
    new (&queue_) std::deque<Job>;
    new (&running_) std::vector<std::shared_ptr<Task>>;
    new (&threads_) std::vector<std::thread>;
    idle_ = 0;
    starting_ = 0;
}

size_t Runtime::workers() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void Runtime::grow_locked(size_t wanted) {
    while (!stop_ && idle_ + starting_ < wanted && threads_.size() < max_workers_) {
        // Out of threads: the workers there are (or the callers) do the work.
        if (!start_thread(threads_, "a runtime worker", [this] { worker_loop(); }).ok()) return;
        ++starting_;
    }
}

void Runtime::worker_loop() {
    t_current = this;
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        --idle_;
        if (stop_ && queue_.empty()) return;  // what a shutdown left queued is pinned
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (job.task) {
            if (!job.task->start()) continue;  // cancelled while queued
            running_.push_back(job.task);
            lock.unlock();
            job.task->run();
            lock.lock();
            running_.erase(std::find(running_.begin(), running_.end(), job.task));
        } else {
            lock.unlock();
            job.batch->help();
            job.batch.reset();
            lock.lock();
        }
    }
}

TaskHandle Runtime::spawn(std::function<void(const CancelToken&)> fn) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    {
        std::lock_guard lock(mu_);
        if (stop_) {
            task->drop();
            return TaskHandle(task);
        }
        queue_.push_back(Job{task, nullptr});
        grow_locked(queue_.size());
        if (!threads_.empty()) {
            wake_.notify_one();
            return TaskHandle(task);
        }
        queue_.pop_back();
    }
    // No worker could start: the caller is the only thread there is.
    if (task->start()) task->run();
    return TaskHandle(task);
}

std::optional<TaskHandle> Runtime::start_now(std::function<void(const CancelToken&)> fn) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    std::lock_guard lock(mu_);
    if (stop_) return std::nullopt;
    task->pinned = true;
    queue_.push_back(Job{task, nullptr});
    grow_locked(queue_.size());
    // Every idle worker takes one queued job: with at least as many as there are jobs, this
    // one is taken without waiting for any job to end.
    if (idle_ + starting_ < queue_.size()) {
        queue_.pop_back();
        return std::nullopt;
    }
    wake_.notify_all();
    return TaskHandle(task);
}

void Runtime::run_batch(size_t n, size_t width, const std::function<bool(size_t)>& body) {
    if (n == 0) return;
    auto b = std::make_shared<Batch>();
    b->body = &body;
    b->n = n;
    const size_t helpers = std::min(std::max<size_t>(width, 1), n) - 1;
    if (helpers > 0) {
        std::lock_guard lock(mu_);
        if (!stop_) {
            for (size_t i = 0; i < helpers; ++i) queue_.push_back(Job{nullptr, b});
            grow_locked(queue_.size());
            wake_.notify_all();
        }
    }
    b->work();
    // Helpers still queued find the batch closed and leave without touching it.
    b->close();
    if (b->thrown) std::rethrow_exception(b->thrown);
}

void Runtime::shutdown() {
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        std::deque<Job> pinned;
        for (Job& job : queue_) {
            if (job.task && job.task->pinned) pinned.push_back(std::move(job));
            else if (job.task) job.task->drop();
        }
        queue_.swap(pinned);
        for (const auto& task : running_) task->token.cancel();
        joining.swap(threads_);
        wake_.notify_all();
    }
    for (std::thread& t : joining)
        if (t.get_id() != std::this_thread::get_id()) t.join();
        else t.detach();  // shut down from one of its own tasks: that worker leaves on return
}

}  // namespace korvel
