// The bridge between a method's work running on a runtime's thread and an asyncio future of
// the caller's event loop: the future is made by the running loop's create_future, its
// cancellation fires a token the work can watch, and the outcome is handed to the loop's thread
// through call_soon_threadsafe (nothing is set on a future cancelled meanwhile).
#pragma once

#include <Python.h>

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

// One pending future. Made with the GIL held; handed to the work, which finishes it once.
class AsyncCall {
public:
    // With the GIL: finds the running loop (RuntimeError when there is none), creates the
    // future and ties its cancellation to the token. Null with the exception set on failure.
    static std::shared_ptr<AsyncCall> start();
    ~AsyncCall();
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    // Fired when the future is cancelled.
    const CancelToken& cancelled() const { return token_; }
    // A new reference to the future, for the method to return (GIL held).
    Ref future() const { return Ref::borrow(future_); }

    // Keeps `owner` (the call's receiver) alive until the call lets go of its objects, so the
    // work may use what the owner holds even if Python drops every other reference (GIL held).
    void hold(PyObject* owner);

    // From any thread without the GIL: takes the GIL and, unless the future is already done
    // (cancelled), runs `outcome` (a value, or null with the exception set) and hands it to the
    // loop. Once only; afterwards the call holds no object.
    void finish(const std::function<Ref()>& outcome);

    // From any thread without the GIL: runs `work`, then finishes the call with `deliver`
    // (GIL held). Whatever `work` throws reaches the awaiter as the bridge's error carrying the
    // failure's message, so no future is left pending by a broken assumption.
    void run(const std::function<void()>& work, const std::function<Ref()>& deliver);

private:
    AsyncCall() = default;
    PyObject* loop_ = nullptr;
    PyObject* future_ = nullptr;
    PyObject* owner_ = nullptr;
    CancelToken token_;
};

// Runs the asynchronous calls of one client one after another, in call order, on one bridge
// worker at a time: a call waiting for the client's writer mutex occupies a single worker,
// never the workers that the mutex holder's own work may need. Thread-safe.
class CallLane : public std::enable_shared_from_this<CallLane> {
public:
    // Queues `job`; a job must catch what it throws.
    void submit(std::function<void()> job);

private:
    void drain();
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    bool draining_ = false;
};

}  // namespace korvel::py
