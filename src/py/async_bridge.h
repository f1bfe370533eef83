// The bridge between a method's work running on a client runtime's thread and an asyncio
// future of the caller's event loop: the future is made by the running loop's create_future,
// its cancellation fires a token the work can watch, and the outcome is handed to the loop's
// thread through call_soon_threadsafe (nothing is set on a future cancelled meanwhile).
#pragma once

#include <Python.h>

#include <functional>
#include <memory>

#include "core/cancel.h"
#include "py/pyref.h"

namespace korvel::py {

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

    // From any thread without the GIL: takes the GIL, runs `outcome` (a value, or null with the
    // exception set) and hands it to the loop. Once only; afterwards the call holds no object.
    void finish(const std::function<Ref()>& outcome);

private:
    AsyncCall() = default;
    PyObject* loop_ = nullptr;
    PyObject* future_ = nullptr;
    CancelToken token_;
};

}  // namespace korvel::py
