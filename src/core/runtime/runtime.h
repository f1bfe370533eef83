// The runtime a client owns: a bounded set of worker threads and one work queue. Tasks are
// plain functions; long ones watch their cancel token between batches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cancel.h"

namespace korvel {

namespace runtime_detail {
struct Task;
struct Batch;
}  // namespace runtime_detail

// How a spawned task ended.
enum class TaskOutcome {
    Finished,   // the function ran and returned (it may have stopped early on its token)
    Cancelled,  // cancelled or the runtime shut down before the function started
    Failed,     // the function threw
};

// The caller's side of one spawned task. Copies refer to the same task; a default handle
// refers to none. Thread-safe.
class TaskHandle {
public:
    TaskHandle() = default;
    // A queued task never starts; a running one sees its token cancelled.
    void cancel() const;
    // Blocks until the task has ended or was dropped.
    TaskOutcome wait() const;
    bool done() const;
    const CancelToken& token() const;

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<runtime_detail::Task> task) : task_(std::move(task)) {}
    std::shared_ptr<runtime_detail::Task> task_;
};

class Runtime {
public:
    // Workers start on first need, up to `max_workers` (at least one). A runtime that lives for
    // the whole process passes `joined_at_exit` false, so shutdown_all() leaves it serving.
    explicit Runtime(size_t max_workers, bool joined_at_exit = true);
    // Shuts down: queued tasks are dropped, running ones cancelled and waited for.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The worker count a client's runtime gets on this machine.
    static size_t default_workers();

    // Queues `fn`; it receives the task's token. After shutdown() the task is dropped at once.
    // When no worker exists and none can be started, the task runs on the caller's thread.
    TaskHandle spawn(std::function<void(const CancelToken&)> fn);

    // Starts `fn` on a worker that is free now, starting one while under the cap; none when
    // every worker is taken or the runtime is shut down, and the caller then does the work
    // itself. For the partner of a pipeline the caller waits on: a task queued behind busy
    // workers might never start while the caller blocks on it.
    std::optional<TaskHandle> start_now(std::function<void(const CancelToken&)> fn);

    // Runs body(i) for i in [0, n) on the calling thread and at most width - 1 workers, in
    // index order of starting. Once a body returns false no item past its index starts. The
    // caller drains its own batch, so a batch started from inside a task never waits for a free
    // worker. An exception thrown by a body is rethrown here after the batch has stopped.
    void run_batch(size_t n, size_t width, const std::function<bool(size_t)>& body);

    // Drops queued tasks, cancels running ones and joins every worker. Idempotent; later
    // spawns are dropped and later batches run on the caller alone.
    void shutdown();

    // Workers started and not yet joined (for tests).
    size_t workers() const;

    // Shuts down every runtime still alive in the process that is joined at exit (at
    // interpreter exit, when clients may never be dropped).
    static void shutdown_all();

    // The runtime the calling thread works for: the one whose worker it is, else the one a Use
    // installed on it; null when neither. Blocking work below the client (builds, uploads)
    // runs its batches there.
    static Runtime* current();

    // Makes `runtime` the calling thread's current() for the guard's lifetime: a client's
    // calling thread runs its bodies on the client's runtime this way. Null changes nothing.
    class Use {
    public:
        explicit Use(Runtime* runtime);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Runtime* previous_;
    };

private:
    // A queued task, or a helper of a batch when `task` is null.
    struct Job {
        std::shared_ptr<runtime_detail::Task> task;
        std::shared_ptr<runtime_detail::Batch> batch;
    };
    void worker_loop();
    // Under mu_: starts workers until `wanted` are idle or the cap is reached.
    void grow_locked(size_t wanted);
    // In a forked child: the parent's workers do not exist there.
    void forget_after_fork();
    friend struct RuntimeRegistry;

    const size_t max_workers_;
    const bool joined_at_exit_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::shared_ptr<runtime_detail::Task>> running_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t starting_ = 0;  // started, not yet waiting for work
    bool stop_ = false;
};

}  // namespace korvel
