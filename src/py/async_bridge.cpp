#include "py/async_bridge.h"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>

#include "core/runtime/runtime.h"
#include "py/frame.h"

namespace korvel::py {

namespace {

// Set by an interpreter exit handler: past it no thread may touch Python, and work that ends
// later leaks its references instead.
std::atomic<bool> g_exiting{false};

PyObject* note_exit(PyObject*, PyObject*) {
    g_exiting = true;
    Py_RETURN_NONE;
}
PyMethodDef g_note_exit{"_korvel_note_exit", note_exit, METH_NOARGS, nullptr};

bool watch_exit() {
    static bool registered = false;
    if (registered) return true;
    Ref fn = Ref::steal(PyCFunction_New(&g_note_exit, nullptr));
    Ref atexit = import("atexit");
    if (!fn || !atexit || !call_method(atexit.get(), "register", {fn.get()})) return false;
    registered = true;
    return true;
}

// done-callback of the future: cancels the token it owns.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    auto* token = static_cast<CancelToken*>(PyCapsule_GetPointer(capsule, "korvel.cancel"));
    if (token == nullptr) return nullptr;
    Ref cancelled = call_method(future, "cancelled", {});
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) token->cancel();
    Py_RETURN_NONE;
}
PyMethodDef g_on_done{"_korvel_on_done", on_done, METH_O, nullptr};

// Set by a worker as its last step inside the interpreter after handing an outcome over. The
// awaiter resumes only after that: a program that ends as soon as its last call is awaited must
// not finalize the interpreter while the worker is still inside it (it would be ended there,
// halfway through releasing objects).
using Handoff = std::shared_ptr<std::atomic<bool>>;

Handoff* handoff_of(PyObject* capsule) {
    return static_cast<Handoff*>(PyCapsule_GetPointer(capsule, "korvel.handoff"));
}

PyObject* settle(PyObject* capsule, PyObject* args);
PyMethodDef g_settle{"_korvel_settle", settle, METH_VARARGS, nullptr};

// Runs on the loop's thread, bound to the handoff: (future, failed, value). While the worker
// is still in the interpreter it comes back on the loop's next turn. A future already done
// (cancelled) is left as it is.
PyObject* settle(PyObject* capsule, PyObject* args) {
    PyObject *future = nullptr, *failed = nullptr, *value = nullptr;
    if (!PyArg_UnpackTuple(args, "settle", 3, 3, &future, &failed, &value)) return nullptr;
    Handoff* handoff = handoff_of(capsule);
    if (handoff == nullptr) return nullptr;
    if (!(*handoff)->load(std::memory_order_acquire)) {
        Ref loop = call_method(future, "get_loop", {});
        Ref again = Ref::steal(PyCFunction_New(&g_settle, capsule));
        if (!loop || !again) return nullptr;
        Ref queued = call_method(loop.get(), "call_soon", {again.get(), future, failed, value});
        if (!queued) return nullptr;
        Py_RETURN_NONE;
    }
    Ref done = call_method(future, "done", {});
    if (!done) return nullptr;
    if (done.get() == Py_True) Py_RETURN_NONE;
    Ref r = call_method(future, failed == Py_True ? "set_exception" : "set_result", {value});
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

Runtime& bridge_runtime() {
    // Never destroyed: a task may still run while the process exits.
    static Runtime* runtime = new Runtime(Runtime::default_workers(), /*joined_at_exit=*/false);
    return *runtime;
}

PyObject* bridge_error_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "korvel.AsyncBridgeError",
            "An internal failure of an asynchronous korvel call, delivered to its awaiter.",
            PyExc_Exception, nullptr);
    }
    return type;
}

std::shared_ptr<AsyncCall> AsyncCall::start() {
    if (!watch_exit()) return nullptr;
    Ref asyncio = import("asyncio");
    if (!asyncio) return nullptr;
    Ref loop = call_method(asyncio.get(), "get_running_loop", {});
    if (!loop) return nullptr;
    Ref future = call_method(loop.get(), "create_future", {});
    if (!future) return nullptr;
    std::shared_ptr<AsyncCall> call(new AsyncCall());
    auto* token = new CancelToken(call->token_);
    Ref capsule = Ref::steal(PyCapsule_New(token, "korvel.cancel", [](PyObject* c) {
        delete static_cast<CancelToken*>(PyCapsule_GetPointer(c, "korvel.cancel"));
    }));
    if (!capsule) {
        delete token;
        return nullptr;
    }
    Ref callback = Ref::steal(PyCFunction_New(&g_on_done, capsule.get()));
    if (!callback || !call_method(future.get(), "add_done_callback", {callback.get()})) return nullptr;
    call->loop_ = loop.release();
    call->future_ = future.release();
    return call;
}

AsyncCall::~AsyncCall() {
    if (future_ == nullptr || g_exiting) return;  // finished, or too late to touch Python
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
    Py_CLEAR(owner_);
    PyGILState_Release(gil);
}

void AsyncCall::hold(PyObject* owner) {
    Py_XINCREF(owner);
    PyObject* old = owner_;
    owner_ = owner;
    Py_XDECREF(old);
}

void AsyncCall::finish(const std::function<Ref()>& outcome) {
    if (future_ == nullptr || g_exiting) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    Ref done = call_method(future_, "done", {});
    if (!done) PyErr_Clear();
    if (done && done.get() == Py_True) {
        // Cancelled: nobody waits for the outcome, so none is built.
        Py_CLEAR(future_);
        Py_CLEAR(loop_);
        // Last, since it may drop the client.
        Py_CLEAR(owner_);
        PyGILState_Release(gil);
        return;
    }
    Handoff handoff = std::make_shared<std::atomic<bool>>(false);
    {
        Ref value = outcome();
        Ref failed = Ref::borrow(Py_False);
        if (!value) {
            PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
            PyErr_Fetch(&type, &exc, &tb);
            PyErr_NormalizeException(&type, &exc, &tb);
            if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
            Py_XDECREF(type);
            Py_XDECREF(tb);
            value = Ref::steal(exc != nullptr ? exc : Py_NewRef(Py_None));
            failed = Ref::borrow(Py_True);
        }
        Ref capsule = Ref::steal(PyCapsule_New(new Handoff(handoff), "korvel.handoff",
                                               [](PyObject* c) { delete handoff_of(c); }));
        Ref settler = capsule ? Ref::steal(PyCFunction_New(&g_settle, capsule.get())) : Ref();
        Ref handed = settler ? call_method(loop_, "call_soon_threadsafe",
                                           {settler.get(), future_, failed.get(), value.get()})
                             : Ref();
        // A closed loop cannot take the outcome: the error is printed and dropped.
        if (!handed) PyErr_Print();
        Py_CLEAR(future_);
        Py_CLEAR(loop_);
        Py_CLEAR(owner_);
    }
    // Set with the GIL still held: the settle callback can only see it once the lock is
    // dropped, and dropping it is the worker's last touch of the interpreter.
    handoff->store(true, std::memory_order_release);
    PyGILState_Release(gil);
}

void AsyncCall::run(const std::function<void()>& work, const std::function<Ref()>& deliver) {
    std::optional<std::string> internal;
    try {
        work();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (the interpreter is exiting): let it end
    } catch (const std::exception& e) {
        internal = e.what();
    } catch (...) {
        internal = "internal failure in korvel";
    }
    finish([&]() -> Ref {
        if (!internal) return deliver();
        PyObject* type = bridge_error_type();
        return type != nullptr ? fail(type, *internal) : Ref();
    });
}

void CallLane::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
        if (draining_) return;
        draining_ = true;
    }
    // Outside the lock: a runtime that cannot start a worker runs the drainer right here. The
    // drainer keeps the lane alive: the client that owns it may go while calls run.
    bridge_runtime().spawn([lane = shared_from_this()](const CancelToken&) { lane->drain(); });
}

void CallLane::drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (jobs_.empty()) {
                draining_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A job that throws must not stop the lane: the calls queued behind it would never end.
        try {
            job();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended (the interpreter is exiting): let it end
        } catch (...) {
        }
    }
}

}  // namespace korvel::py
