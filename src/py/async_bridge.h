// The bridge between a method's work running on a runtime's thread and an asyncio future of
// the caller's event loop: the future is made by the running loop's create_future, its
// cancellation fires a token the work can watch, and outcomes are handed to the loop's thread
// through call_soon_threadsafe (nothing is set on a future cancelled meanwhile). Calls of one
// loop that finish while an earlier hand-off is still waiting for the loop ride along with it, so
// a burst of calls costs the loop one wake-up and the workers one take of the GIL.
#pragma once

#include <Python.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/cancel.h"
#include "py/pyref.h"

namespace korvel {
class Runtime;
}

namespace korvel::py {

// The process-wide runtime of the asynchronous calls, separate from every client's own: made at
// the first call and never shut down (a task still running at exit ends with the process).
Runtime& bridge_runtime();

// The exception class an internal failure of an asynchronous call is delivered as: a subclass
// of Exception, so awaiting code can handle it. Null with the exception set when it cannot be
// made.
PyObject* bridge_error_type();

class LoopSettler;

// One pending future. Made with the GIL held; handed to the work, which finishes it once.
class AsyncCall : public std::enable_shared_from_this<AsyncCall> {
public:
    // Turns a finished call's outcome into its Python value: called once, on the loop's thread
    // with the GIL held, and only if the future is still pending. Returns the value, or null with
    // the exception set (which the future then raises).
    using Deliver = std::function<Ref()>;

    // With the GIL: finds the running loop (RuntimeError when there is none), creates the
    // future and ties its cancellation to the token. Null with the exception set on failure.
    static std::shared_ptr<AsyncCall> start();
    ~AsyncCall();
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    // Fired when the future is cancelled.
    const CancelToken& cancelled() const { return token_; }
    // From the work's thread without the GIL (which it takes): whether the future still waits
    // for an outcome. The token fires only once the loop runs the future's callbacks, which a
    // caller that goes straight on to its next blocking call delays; this asks the future
    // itself. False also fires the token. The caller must not hold anything a thread holding
    // the GIL may wait for.
    bool still_awaited();
    // A new reference to the future, for the method to return (GIL held).
    Ref future() const { return Ref::borrow(future_); }

    // Keeps `owner` (the call's receiver) alive until the call lets go of its objects, so the
    // work may use what the owner holds even if Python drops every other reference (GIL held).
    void hold(PyObject* owner);

    // From any thread without the GIL, once: runs `work`, then hands the Deliver it returns to
    // the loop. Whatever `work` throws reaches the awaiter as the bridge's error carrying the
    // failure's message, so no future is left pending by a broken assumption.
    void run(const std::function<Deliver()>& work);

private:
    friend class LoopSettler;
    AsyncCall() = default;
    // On the loop's thread with the GIL: sets the future unless it is done. Null with the
    // exception set if setting it failed.
    bool settle();
    // With the GIL: lets go of every Python object; the client last, as it may go with it.
    void release();

    PyObject* future_ = nullptr;
    PyObject* owner_ = nullptr;
    std::shared_ptr<LoopSettler> settler_;
    Deliver deliver_;
    CancelToken token_;
};

// Runs the asynchronous calls of one client one after another, in call order, on one bridge
// worker at a time: a call waiting for the client's writer mutex occupies a single worker,
// never the workers that the mutex holder's own work may need. The worker stays on the lane a
// moment after its last job, so a caller that awaits each call before making the next finds it
// still there instead of waking a sleeping one. Thread-safe.
class CallLane : public std::enable_shared_from_this<CallLane> {
public:
    // Queues `job`; a job must catch what it throws.
    void submit(std::function<void()> job);
    // Whether jobs wait behind the one running (a hint; any thread).
    bool has_queued() const { return queued_.load(std::memory_order_relaxed) > 0; }

private:
    void drain();
    // The next job; waits briefly for one before giving the lane up. False once given up.
    bool next(std::function<void()>& job);
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<size_t> queued_{0};
    bool draining_ = false;
};

}  // namespace korvel::py
