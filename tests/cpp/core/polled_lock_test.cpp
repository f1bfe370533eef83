#include "core/polled_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/cancel.h"

namespace korvel {
namespace {

// Holds a mutex on its own thread until told to let go (a mutex locked by the thread that tries
// it again is undefined behaviour).
class OtherHolder {
public:
    explicit OtherHolder(std::mutex& mu) : thread_([this, &mu] {
        std::lock_guard<std::mutex> held(mu);
        holding_.store(true);
        while (!release_.load()) std::this_thread::yield();
    }) {
        while (!holding_.load()) std::this_thread::yield();
    }
    ~OtherHolder() { release(); }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;
    void release() {
        release_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> holding_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// The wait asks `stop` only between failed tries: a free mutex is taken without asking, a held
// one is given up at the first yes (holding nothing), and one freed while waiting is taken.
TEST(PolledLock, TakesTheLockUnlessStoppedWhileItIsHeld) {
    struct Case {
        const char* name;
        bool held;
        uint64_t stop_at;     // the ask that answers yes (0: never)
        uint64_t release_at;  // the ask after which the holder lets go (0: never)
        bool taken;
        uint64_t asks;
    };
    const Case cases[] = {
        {"free", false, 1, 0, true, 0},
        {"held, stopped", true, 3, 0, false, 3},
        {"held, freed while waiting", true, 0, 4, true, 4},
        {"held, freed at the ask that stops", true, 2, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::optional<OtherHolder> holder;
        if (c.held) holder.emplace(mu);
        uint64_t asks = 0;
        std::unique_lock<std::mutex> lock(mu, std::defer_lock);
        const bool taken = lock_unless(lock, [&] {
            ++asks;
            if (asks == c.release_at) holder->release();
            return asks == c.stop_at;
        });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(lock.owns_lock(), c.taken);
        EXPECT_EQ(asks, c.asks);
        if (taken) lock.unlock();
        holder.reset();
        // Nothing is left held either way.
        EXPECT_TRUE(mu.try_lock());
        mu.unlock();
    }
}

TEST(PolledLock, ACancelledTokenEndsTheWaitForAHeldLockOnly) {
    CancelToken token;
    token.cancel();
    std::mutex mu;
    {
        std::unique_lock<std::mutex> lock(mu, std::defer_lock);
        EXPECT_TRUE(lock_unless(lock, token));
        EXPECT_TRUE(lock.owns_lock());
    }
    OtherHolder holder(mu);
    std::unique_lock<std::mutex> lock(mu, std::defer_lock);
    EXPECT_FALSE(lock_unless(lock, token));
    EXPECT_FALSE(lock.owns_lock());
}

}  // namespace
}  // namespace korvel
