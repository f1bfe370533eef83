#include "py/interrupt.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/polled_lock.h"
#include "py/pyref.h"

namespace korvel::py {
namespace {

// The tokens of the live watches, cancelled by the handler itself: no thread waits for the
// signal. The handler may run on any thread at any moment, so it touches only lock-free atomics:
// the slots, a count of handlers inside the slots (which a watch waits out before its token may
// go), and the tokens' flags (cancel() stores to the flag and changes no reference count).
constexpr size_t kSlots = 32;
std::atomic<const CancelToken*> g_slots[kSlots];
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<const CancelToken*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);
// The handler our own replaced, which it chains to so that Python still sees the signal.
// Written only while ours is not installed.
struct sigaction g_previous {};

struct WatchState {
    std::mutex mu;
    size_t active = 0;       // live watches
    bool installed = false;  // our handler is in place
};

// Never destroyed: a watch may end after static destruction began. A forked child gets a fresh
// one; the parent's watches do not exist there.
WatchState* g_state = new WatchState();

void korvel_on_sigint(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    g_in_handler.fetch_add(1);  // seq_cst with the watch's clearing below: Dekker's order
    for (auto& slot : g_slots) {
        // A signal that arrives before a watch takes its slot is not that watch's.
        if (const CancelToken* token = slot.load()) token->cancel();
    }
    g_in_handler.fetch_sub(1);
    errno = saved;
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
               g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
    }
}

bool is_ours(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == korvel_on_sigint;
}

void after_fork_in_child() {
    // The parent's watches do not exist here, and its lock may have been held.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGINT, &g_previous, nullptr);
    for (auto& slot : g_slots) slot.store(nullptr, std::memory_order_relaxed);
    g_state = new WatchState();
}

// Python interrupts only its main thread; its ident, looked up once (interpreter lock held).
bool on_main_thread() {
    static unsigned long main_ident = 0;
    static bool known = false;
    if (!known) {
        Ref threading = import("threading");
        Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
        Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
        if (!ident) {
            PyErr_Clear();
            return false;
        }
        main_ident = PyLong_AsUnsignedLong(ident.get());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        known = true;
        static std::once_flag atfork;
        std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    }
    return PyThread_get_thread_ident() == main_ident;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    if (!on_main_thread()) return;
    WatchState* state = g_state;
    std::lock_guard<std::mutex> lock(state->mu);
    size_t free_slot = kSlots;
    for (size_t i = 0; i < kSlots && free_slot == kSlots; ++i)
        if (g_slots[i].load(std::memory_order_relaxed) == nullptr) free_slot = i;
    if (free_slot == kSlots) return;  // that many calls at once: this one is not watched
    if (state->active == 0) {
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) != 0) return;
        // Without a handler of Python's, SIGINT keeps its own meaning (ending the process, or
        // nothing): there is nothing to turn into KeyboardInterrupt.
        const bool handled = (current.sa_flags & SA_SIGINFO) ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        state->installed = false;
        if (handled && !is_ours(current)) {
            g_previous = current;
            struct sigaction ours {};
            ours.sa_sigaction = korvel_on_sigint;
            ours.sa_mask = current.sa_mask;
            ours.sa_flags = SA_SIGINFO | SA_RESTART | (current.sa_flags & SA_ONSTACK);
            state->installed = sigaction(SIGINT, &ours, nullptr) == 0;
        }
    }
    if (!state->installed) return;
    ++state->active;
    slot_ = free_slot;
    owner_ = state;
    g_slots[slot_].store(&token_, std::memory_order_release);
}

InterruptWatch::~InterruptWatch() {
    if (owner_ == nullptr) return;
    WatchState* state = g_state;
    if (state != owner_) return;  // a fork in between: nothing of ours is left
    std::lock_guard<std::mutex> lock(state->mu);
    g_slots[slot_].store(nullptr);
    // A handler may still hold the flag it loaded before the slot was cleared.
    while (g_in_handler.load() != 0) sched_yield();
    if (--state->active > 0) return;
    // Python's handler comes back unless something replaced ours meanwhile.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGINT, &g_previous, nullptr);
    state->installed = false;
}

bool InterruptWatch::lock(std::unique_lock<std::mutex>& lock) const {
    if (owner_ == nullptr) {
        lock.lock();
        return true;
    }
    return lock_unless(lock, token_);
}

bool InterruptWatch::raise_if_interrupted() {
    if (!interrupted()) return false;
    if (PyErr_CheckSignals() < 0) return true;
    // A handler of the user's that raised nothing: the work is cut short all the same.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

}  // namespace korvel::py
