// One piece of work started beside the calling thread, on its blocking runtime (the client's,
// else the shared pool). join() waits for it, or runs it on the calling thread when no worker
// has started it yet, so the caller never depends on a free worker.
#pragma once

#include <functional>
#include <memory>

namespace korvel {

class SideWork {
public:
    SideWork() = default;
    // Queues `fn`; a default SideWork holds nothing.
    explicit SideWork(std::function<void()> fn);
    // Joins; an exception of the work is dropped here (join() first to see it).
    ~SideWork();
    SideWork(SideWork&&) = default;
    SideWork& operator=(SideWork&& other);
    SideWork(const SideWork&) = delete;
    SideWork& operator=(const SideWork&) = delete;

    // Returns once the work has ended, running it here if it had not started. Rethrows what the
    // work threw. Idempotent.
    void join();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One piece of work at a time off the caller's thread (freeing a large structure, say): run()
// first waits for the previous piece, so at most one is ever pending; the destructor waits too.
// When no worker takes it, the piece runs on the caller's thread by the next wait().
class BackgroundWork {
public:
    BackgroundWork() = default;
    ~BackgroundWork() = default;  // the pending piece's SideWork joins it
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // `what` says at the call site what the piece is.
    void run(const char* what, std::function<void()> fn);
    // Returns once the pending piece (if any) has ended.
    void wait();

private:
    SideWork pending_;
};

}  // namespace korvel
