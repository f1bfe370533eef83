#include "py/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "py/pyref.h"

namespace korvel::py {
namespace {

// SIGINTs seen while a watch was installed. The handler only counts and wakes the watcher: it
// may run on any thread at any moment, so it takes no lock and touches no token itself.
std::atomic<uint64_t> g_signals{0};
std::atomic<int> g_wake_fd{-1};
// The handler our own replaced, which it chains to so that Python still sees the signal.
// Written only while ours is not installed.
struct sigaction g_previous {};

struct Watch {
    uint64_t signals_at_start;  // a signal counted before the watch began is not its own
    CancelToken token;
};

struct WatchState {
    std::mutex mu;
    bool thread_started = false;
    size_t active = 0;       // live watches
    bool installed = false;  // our handler is in place
    uint64_t next_id = 1;
    std::map<uint64_t, Watch> watches;
};

// Never destroyed: the watcher thread uses it until the process ends. A forked child gets a
// fresh one, without the parent's thread.
WatchState* g_state = new WatchState();

void korvel_on_sigint(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    g_signals.fetch_add(1, std::memory_order_relaxed);
    const int fd = g_wake_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 0;
        (void)!write(fd, &byte, 1);  // non-blocking: a full pipe already holds a wake-up
    }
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

// Cancels every watch that was live when a signal arrived.
void watch_loop(WatchState* state, int fd) {
    char buf[64];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const uint64_t seen = g_signals.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(state->mu);
        for (auto& [id, w] : state->watches) {
            if (w.signals_at_start < seen) w.token.cancel();
        }
    }
}

// The pipe and the thread that reads it, made on first use. Needs state->mu.
bool start_watcher(WatchState* state) {
    if (state->thread_started) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    (void)fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    (void)fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // The watcher never takes the signal itself: it stays blocked there, so a SIGINT lands on a
    // thread whose handler run cannot delay the wake-up.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread(watch_loop, state, fds[0]).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    g_wake_fd.store(fds[1], std::memory_order_relaxed);
    state->thread_started = true;
    return true;
}

void after_fork_in_child() {
    // The parent's watcher thread does not exist here, and its lock may have been held.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGINT, &g_previous, nullptr);
    g_wake_fd.store(-1, std::memory_order_relaxed);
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
    if (!start_watcher(state)) return;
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
    ++state->active;
    if (!state->installed) {
        --state->active;
        return;
    }
    id_ = state->next_id++;
    state->watches.emplace(id_, Watch{g_signals.load(std::memory_order_relaxed), token_});
}

InterruptWatch::~InterruptWatch() {
    if (id_ == 0) return;
    WatchState* state = g_state;
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->watches.erase(id_) == 0) return;  // a fork in between: nothing of ours is left
    if (--state->active > 0) return;
    // Python's handler comes back unless something replaced ours meanwhile.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGINT, &g_previous, nullptr);
    state->installed = false;
}

bool InterruptWatch::raise_if_interrupted() {
    if (!interrupted()) return false;
    if (PyErr_CheckSignals() < 0) return true;
    // A handler of the user's that raised nothing: the work is cut short all the same.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

}  // namespace korvel::py
