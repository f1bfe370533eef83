#include "storage/cache/fetch_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace korvel {

struct FetchPool::Batch {
    const std::function<bool(size_t)>* body = nullptr;
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop_after{SIZE_MAX};
    // Guarded by the pool's mutex.
    size_t wanted = 0;  // helpers still welcome
    size_t active = 0;  // helpers inside work()
    std::condition_variable finished;
    // The first exception a body threw; set once, read by the caller after the batch.
    std::atomic<bool> failed{false};
    std::exception_ptr thrown;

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
};

FetchPool& FetchPool::shared() {
    // Never destroyed: workers may still be parked when static objects go away at exit.
    static FetchPool* pool = [] {
        auto* p = new FetchPool;
        pthread_atfork(nullptr, nullptr, [] { shared().forget_after_fork(); });
        return p;
    }();
    return *pool;
}

void FetchPool::forget_after_fork() {
    // The fork may have caught the lock held by a thread that does not exist here.
    new (&mu_) std::mutex;
    new (&wake_) std::condition_variable;
    new (&left_) std::condition_variable;
    queue_.clear();  // batches on the stacks of the parent's other threads
    live_ = 0;
    idle_ = 0;
}

FetchPool::~FetchPool() {
    std::unique_lock lock(mu_);
    stop_ = true;
    wake_.notify_all();
    left_.wait(lock, [&] { return live_ == 0; });
}

size_t FetchPool::workers() const {
    std::lock_guard lock(mu_);
    return live_;
}

void FetchPool::worker_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        --idle_;
        if (stop_) {
            // Under the lock: the destructor cannot finish before this thread has let go.
            if (--live_ == 0) left_.notify_all();
            return;
        }
        Batch* b = queue_.front();
        if (--b->wanted == 0) queue_.pop_front();
        ++b->active;
        lock.unlock();
        b->work();
        lock.lock();
        // Notified under the lock: the caller cannot see active == 0 and free the batch
        // before this thread has let go of it.
        if (--b->active == 0) b->finished.notify_all();
    }
}

// Takes the batch out of the queue and waits for the helpers inside it; afterwards no worker
// touches it again.
void FetchPool::withdraw(Batch& b) {
    std::unique_lock lock(mu_);
    if (b.wanted > 0) queue_.erase(std::find(queue_.begin(), queue_.end(), &b));
    b.wanted = 0;
    b.finished.wait(lock, [&] { return b.active == 0; });
}

void FetchPool::run(size_t n, size_t width, const std::function<bool(size_t)>& body) {
    if (n == 0) return;
    Batch b;
    b.body = &body;
    b.n = n;
    const size_t helpers = std::min(std::max<size_t>(width, 1), n) - 1;
    if (helpers > 0) {
        std::lock_guard lock(mu_);
        if (!stop_) {
            b.wanted = helpers;
            queue_.push_back(&b);
            // Idle workers may also serve other batches; the pool stays bounded either way.
            for (size_t fresh = 0; idle_ + fresh < helpers && live_ < kMaxWorkers; ++fresh) {
                // Out of threads: the callers and the workers there are do the work.
                try {
                    std::thread([this] { worker_loop(); }).detach();
                } catch (const std::system_error&) {
                    break;
                }
                ++live_;
            }
        }
    }
    if (helpers > 0) wake_.notify_all();
    b.work();
    if (helpers > 0) withdraw(b);
    if (b.thrown) std::rethrow_exception(b.thrown);
}

}  // namespace korvel
