#include "py/async_bridge.h"

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// What every call looks up, made once (GIL held) and kept for the process: the method names
// interned, so a call does not build them anew.
struct BridgeNames {
    PyObject* get_running_loop = nullptr;
    PyObject* create_future = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
};

const BridgeNames* bridge_names() {
    static const BridgeNames* names = nullptr;
    if (names != nullptr) return names;
    Ref asyncio = import("asyncio");
    if (!asyncio) return nullptr;
    BridgeNames n;
    n.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    const std::pair<PyObject**, const char*> texts[] = {
        {&n.create_future, "create_future"}, {&n.add_done_callback, "add_done_callback"},
        {&n.cancelled, "cancelled"},         {&n.done, "done"},
        {&n.set_result, "set_result"},       {&n.set_exception, "set_exception"},
        {&n.call_soon_threadsafe, "call_soon_threadsafe"},
    };
    if (n.get_running_loop == nullptr) return nullptr;
    for (const auto& [slot, text] : texts) {
        *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) return nullptr;
    }
    names = new BridgeNames(n);
    return names;
}

// done-callback of the future: cancels the token it owns.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    auto* token = static_cast<CancelToken*>(PyCapsule_GetPointer(capsule, "korvel.cancel"));
    if (token == nullptr) return nullptr;
    PyObject* cancelled = PyObject_CallMethodObjArgs(future, bridge_names()->cancelled, nullptr);
    if (cancelled == nullptr) return nullptr;
    if (cancelled == Py_True) token->cancel();
    Py_DECREF(cancelled);
    Py_RETURN_NONE;
}
PyMethodDef g_on_done{"_korvel_on_done", on_done, METH_O, nullptr};

// The GIL from a thread of ours. A bridge worker keeps its thread state for good (taken once,
// never given back): making and deleting one on every hand-off cost more than the hand-off.
// No destructor gives the GIL back, since a thread ended while waiting for it (at exit) must
// not.
struct WorkerGil {
    bool kept = false;
    PyGILState_STATE state{};
};

thread_local bool t_keeps_thread_state = false;

WorkerGil take_worker_gil() {
    if (Runtime::current() != &bridge_runtime()) return WorkerGil{false, PyGILState_Ensure()};
    if (!t_keeps_thread_state) {
        PyGILState_Ensure();
        t_keeps_thread_state = true;
    } else {
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
    }
    return WorkerGil{true, {}};
}

void drop_worker_gil(const WorkerGil& gil) {
    if (gil.kept) PyEval_SaveThread();
    else PyGILState_Release(gil.state);
}

// Runs `f`; what it throws comes back as the message its awaiter is given (the unwinding of a
// thread being ended at interpreter exit goes on).
template <class F>
std::optional<std::string> failure_of(F&& f) {
    try {
        f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "internal failure in korvel";
    }
    return std::nullopt;
}

// The lane whose job the calling thread is running, if any.
thread_local const CallLane* t_lane = nullptr;

// How long a lane's worker waits for the next job before giving the lane up: about the time an
// event loop takes to resume the awaiting task and make its next call.
constexpr std::chrono::microseconds kLaneLinger{100};
// How long a lane's worker may keep finished calls back while it runs the calls queued behind
// them: taking the GIL while the loop runs Python (as it does while it makes a burst of calls)
// would stall the lane until the loop sleeps.
constexpr std::chrono::microseconds kMostHeldBack{1000};

// Settlers whose drain the calling lane worker still owes (see kMostHeldBack), and since when.
thread_local std::vector<std::shared_ptr<LoopSettler>> t_held_back;
thread_local std::chrono::steady_clock::time_point t_held_since;

void hold_back(std::shared_ptr<LoopSettler> settler) {
    if (t_held_back.empty()) t_held_since = std::chrono::steady_clock::now();
    t_held_back.push_back(std::move(settler));
}

}  // namespace

// The calls of one event loop that have finished and wait to be settled on its thread. At most
// one drain is scheduled at a time; calls that finish meanwhile join the batch it will settle.
class LoopSettler : public std::enable_shared_from_this<LoopSettler> {
public:
    // GIL held.
    explicit LoopSettler(PyObject* loop) : loop_(Py_NewRef(loop)) {}
    ~LoopSettler() {
        if (g_exiting) return;  // too late to touch Python
        PyGILState_STATE gil = PyGILState_Ensure();
        Py_CLEAR(loop_);
        PyGILState_Release(gil);
    }
    LoopSettler(const LoopSettler&) = delete;
    LoopSettler& operator=(const LoopSettler&) = delete;

    PyObject* loop() const { return loop_; }

    // Any thread, without the GIL: queues a finished call and makes sure a drain will come.
    void add(std::shared_ptr<AsyncCall> call) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ready_.push_back(std::move(call));
            if (scheduled_) return;
            scheduled_ = true;
        }
        // A lane with calls queued behind this one goes on with them first (see kMostHeldBack).
        if (t_lane != nullptr && t_lane->has_queued()) {
            hold_back(shared_from_this());
            return;
        }
        hand_over();
    }

    // Without the GIL: takes it and schedules a drain with call_soon_threadsafe.
    void hand_over();

    // The drain, on the loop's thread (GIL held): settles every queued call.
    static PyObject* drain(PyObject* capsule, PyObject*);

private:
    struct Ticket {
        std::shared_ptr<LoopSettler> settler;
        bool spent = false;  // drained, or given up by the worker that scheduled it
    };
    static constexpr const char* kTicket = "korvel.drain";
    static PyMethodDef drain_def;

    // GIL held: a drain that will never run (its loop is closed or dropped it) takes the calls
    // it was for along: their futures stay pending, as nothing can complete them.
    void abandon();
    std::vector<std::shared_ptr<AsyncCall>> take();

    PyObject* loop_;
    std::mutex mu_;
    std::vector<std::shared_ptr<AsyncCall>> ready_;
    bool scheduled_ = false;
    // Workers between taking the GIL to schedule a drain and giving it back.
    std::atomic<int> inside_{0};
};

PyMethodDef LoopSettler::drain_def{"_korvel_settle", LoopSettler::drain, METH_NOARGS, nullptr};

std::vector<std::shared_ptr<AsyncCall>> LoopSettler::take() {
    std::lock_guard<std::mutex> lock(mu_);
    scheduled_ = false;
    return std::exchange(ready_, {});
}

void LoopSettler::hand_over() {
    if (g_exiting) return;
    inside_.fetch_add(1, std::memory_order_acq_rel);
    const WorkerGil gil = take_worker_gil();
    // Plain pointers, released by hand: a thread ended inside the interpreter (at exit) must
    // leak them rather than release them without the GIL.
    auto* ticket = new Ticket{shared_from_this()};
    PyObject* capsule = PyCapsule_New(ticket, kTicket, [](PyObject* c) {
        auto* t = static_cast<Ticket*>(PyCapsule_GetPointer(c, kTicket));
        if (!t->spent) t->settler->abandon();
        delete t;
    });
    PyObject* fn = capsule != nullptr ? PyCFunction_New(&drain_def, capsule) : nullptr;
    PyObject* schedule = bridge_names()->call_soon_threadsafe;
    PyObject* handle = fn != nullptr ? PyObject_CallMethodObjArgs(loop_, schedule, fn, nullptr)
                                     : nullptr;
    if (handle == nullptr) {
        // A closed loop cannot take the outcomes: the error is printed (without keeping its
        // traceback, which holds the ticket) and the calls are dropped.
        if (capsule != nullptr) ticket->spent = true;
        else delete ticket;
        PyErr_PrintEx(0);
        abandon();
    }
    Py_XDECREF(handle);
    Py_XDECREF(fn);
    Py_XDECREF(capsule);
    drop_worker_gil(gil);
    inside_.fetch_sub(1, std::memory_order_acq_rel);
    inside_.notify_all();
}

void LoopSettler::abandon() {
    for (const std::shared_ptr<AsyncCall>& call : take()) call->release();
}

PyObject* LoopSettler::drain(PyObject* capsule, PyObject*) {
    auto* ticket = static_cast<Ticket*>(PyCapsule_GetPointer(capsule, kTicket));
    if (ticket == nullptr) return nullptr;
    ticket->spent = true;
    LoopSettler& self = *ticket->settler;
    // The worker that scheduled this drain may not have left the interpreter yet (the wake-up
    // write lets go of the GIL). No awaiter resumes before it has: a program that ends as soon
    // as its last call is awaited must not finalize the interpreter under it.
    if (self.inside_.load(std::memory_order_acquire) > 0) {
        PyThreadState* state = PyEval_SaveThread();
        for (int n; (n = self.inside_.load(std::memory_order_acquire)) > 0;)
            self.inside_.wait(n, std::memory_order_acquire);
        PyEval_RestoreThread(state);
    }
    // One call failing to settle must not keep the rest of the batch pending: the first error
    // is raised once all are done.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    for (const std::shared_ptr<AsyncCall>& call : self.take()) {
        if (!call->settle()) {
            if (type == nullptr) PyErr_Fetch(&type, &value, &tb);
            else PyErr_Clear();
        }
        call->release();
    }
    if (type != nullptr) {
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    Py_RETURN_NONE;
}

namespace {

// The settler of the loop the last call came from (GIL held): calls of one loop share it while
// any of them is pending.
std::shared_ptr<LoopSettler> settler_for(PyObject* loop) {
    static std::weak_ptr<LoopSettler> last;
    std::shared_ptr<LoopSettler> s = last.lock();
    if (s && s->loop() == loop) return s;
    s = std::make_shared<LoopSettler>(loop);
    last = s;
    return s;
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
    const BridgeNames* names = bridge_names();
    if (names == nullptr) return nullptr;
    Ref loop = Ref::steal(PyObject_CallNoArgs(names->get_running_loop));
    if (!loop) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), names->create_future, nullptr));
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
    if (!callback) return nullptr;
    PyObject* add = names->add_done_callback;
    Ref added = Ref::steal(PyObject_CallMethodObjArgs(future.get(), add, callback.get(), nullptr));
    if (!added) return nullptr;
    call->settler_ = settler_for(loop.get());
    call->future_ = future.release();
    return call;
}

AsyncCall::~AsyncCall() {
    if (future_ == nullptr || g_exiting) return;  // settled, or too late to touch Python
    PyGILState_STATE gil = PyGILState_Ensure();
    release();
    PyGILState_Release(gil);
}

void AsyncCall::hold(PyObject* owner) {
    Py_XINCREF(owner);
    PyObject* old = owner_;
    owner_ = owner;
    Py_XDECREF(old);
}

void AsyncCall::release() {
    deliver_ = nullptr;
    Py_CLEAR(future_);
    settler_.reset();
    // Last, since it may drop the client.
    Py_CLEAR(owner_);
}

bool AsyncCall::settle() {
    PyObject* done = PyObject_CallMethodObjArgs(future_, bridge_names()->done, nullptr);
    if (done == nullptr) return false;
    const bool pending = done == Py_False;
    Py_DECREF(done);
    // Cancelled: nobody waits for the outcome, so none is built.
    if (!pending) return true;
    Ref value;
    if (std::optional<std::string> failure = failure_of([&] { value = deliver_(); }))
        value = fail(bridge_error_type(), *failure);
    PyObject* method = bridge_names()->set_result;
    if (!value) {
        PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        value = Ref::steal(exc != nullptr ? exc : Py_NewRef(Py_None));
        method = bridge_names()->set_exception;
    }
    PyObject* r = PyObject_CallMethodObjArgs(future_, method, value.get(), nullptr);
    if (r == nullptr) return false;
    Py_DECREF(r);
    return true;
}

bool AsyncCall::still_awaited() {
    if (token_.cancelled()) return false;
    // Past the exit handler nobody awaits, and the GIL may never come back.
    if (g_exiting) {
        token_.cancel();
        return false;
    }
    const WorkerGil gil = take_worker_gil();
    bool pending = false;
    if (future_ != nullptr) {
        PyObject* done = PyObject_CallMethodObjArgs(future_, bridge_names()->done, nullptr);
        if (done == nullptr) {
            PyErr_Clear();
        } else {
            pending = done == Py_False;
            Py_DECREF(done);
        }
    }
    drop_worker_gil(gil);
    if (!pending) token_.cancel();
    return pending;
}

void AsyncCall::run(const std::function<Deliver()>& work) {
    Deliver deliver;
    std::optional<std::string> internal = failure_of([&] { deliver = work(); });
    if (!internal && !deliver) internal = "internal failure in korvel";
    if (internal) {
        deliver = [message = std::move(*internal)]() -> Ref {
            PyObject* type = bridge_error_type();
            return type != nullptr ? fail(type, message) : Ref();
        };
    }
    deliver_ = std::move(deliver);
    if (g_exiting) return;  // nobody is left to hand the outcome to
    settler_->add(shared_from_this());
}

void CallLane::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
        queued_.store(jobs_.size(), std::memory_order_relaxed);
        if (draining_) return;
        draining_ = true;
    }
    // Outside the lock: a runtime that cannot start a worker runs the drainer right here. The
    // drainer keeps the lane alive: the client that owns it may go while calls run.
    bridge_runtime().spawn([lane = shared_from_this()](const CancelToken&) { lane->drain(); });
}

bool CallLane::next(std::function<void()>& job) {
    const auto until = std::chrono::steady_clock::now() + kLaneLinger;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                queued_.store(jobs_.size(), std::memory_order_relaxed);
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                draining_ = false;
                return false;
            }
        }
        // Without the lock, so a submit only has to queue its job, not wake a worker.
        while (queued_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
}

namespace {

// Schedules the drains a lane worker held back, once nothing is queued behind them any more or
// they have waited long enough.
void hand_over_held_back(bool lane_idle) {
    if (t_held_back.empty()) return;
    if (!lane_idle && std::chrono::steady_clock::now() - t_held_since < kMostHeldBack) return;
    std::vector<std::shared_ptr<LoopSettler>> due = std::exchange(t_held_back, {});
    for (const std::shared_ptr<LoopSettler>& settler : due) settler->hand_over();
}

}  // namespace

void CallLane::drain() {
    std::function<void()> job;
    while (next(job)) {
        t_lane = this;
        // A job that throws must not stop the lane: the calls queued behind it would never end.
        try {
            job();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended (the interpreter is exiting): let it end
        } catch (...) {
        }
        t_lane = nullptr;
        job = nullptr;  // its captures go now, not after the wait for the next job
        // Only this worker takes jobs, so a job it sees queued is still there: nothing stays
        // held back while it lingers or leaves.
        hand_over_held_back(!has_queued());
    }
}

}  // namespace korvel::py
