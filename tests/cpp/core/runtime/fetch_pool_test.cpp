/*
 * Exercises FetchPool::run(), which calls a body once for each index on up to a given number of
 * threads and returns when the batch is over. The body's result steers the batch: true goes on,
 * false stops later items from being handed out, and an exception is passed to the caller. The
 * bodies report through atomics because they overlap, and the checks read these only after run()
 * has returned.
 */
#include "core/runtime/fetch_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Counts how many bodies run at once.
struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    void enter() {
        // fetch_add() gives the count before this body, so one is added to include it.
        int n = now.fetch_add(1) + 1;
        // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends as soon
        // as another thread has stored a value at least as large as n.
        for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
    }
    void leave() { now.fetch_sub(1); }
};

TEST(FetchPool, RunsEveryItemOnceWithinItsWidth) {
    FetchPool pool;
    for (size_t width : {size_t{1}, size_t{3}, size_t{16}, size_t{64}}) {
        std::vector<std::atomic<int>> seen(100);
        Overlap o;
        pool.run(seen.size(), width, [&](size_t i) {
            o.enter();
            // Keeps each body busy long enough for others to start beside it. Without the pause
            // one thread could drain the batch, and the check for an overlap above 1 would fail by
            // chance.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            seen[i].fetch_add(1);
            o.leave();
            return true;
        });
        for (auto& s : seen) EXPECT_EQ(s.load(), 1) << "width " << width;
        // The caller takes items too, hence one more than the number of workers; width 64 shows
        // which of the two bounds applies.
        EXPECT_LE(o.most.load(), static_cast<int>(std::min<size_t>(width, FetchPool::kMaxWorkers + 1)));
        if (width > 1) {
            EXPECT_GT(o.most.load(), 1) << "width " << width;
        }
    }
    EXPECT_LE(pool.workers(), FetchPool::kMaxWorkers);
}

TEST(FetchPool, StopsAfterAFailureButFinishesEverythingBeforeIt) {
    FetchPool pool;
    for (size_t width : {size_t{1}, size_t{8}}) {
        std::vector<std::atomic<int>> seen(200);
        pool.run(seen.size(), width, [&](size_t i) {
            seen[i].fetch_add(1);
            // Two items fail, so the promise is tied to the first in index order: all up to 50
            // must run even if 120 were to fail sooner.
            return i != 50 && i != 120;
        });
        for (size_t i = 0; i <= 50; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
        size_t late = 0;
        for (size_t i = 51; i < seen.size(); ++i) late += seen[i].load();
        // At width 1 the items run one after another, so nothing past the failing one may start.
        if (width == 1) {
            EXPECT_EQ(late, 0u);
        }
        EXPECT_LT(late, 150u);
    }
}

TEST(FetchPool, NestedBatchesAndManyCallersFinishOnABoundedPool) {
    FetchPool pool;
    std::atomic<int> inner{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&] {
            // Six callers with 16 outer items each can fill the pool with bodies that wait for an
            // inner batch. If an inner batch needed a free worker, they would all wait forever; it
            // finishes because the thread that calls run() can work through it alone.
            pool.run(16, 16, [&](size_t) {
                pool.run(16, 16, [&](size_t) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    inner.fetch_add(1);
                    return true;
                });
                return true;
            });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(inner.load(), 6 * 16 * 16);
    const size_t started = pool.workers();
    EXPECT_LE(started, FetchPool::kMaxWorkers);
    // The workers are reused: more batches start no more threads than the bound.
    for (int r = 0; r < 20; ++r) pool.run(16, 16, [](size_t) { return true; });
    EXPECT_LE(pool.workers(), FetchPool::kMaxWorkers);
    EXPECT_GE(pool.workers(), started);
}

TEST(FetchPool, AnExceptionReachesTheCallerAfterTheBatchStopped) {
    FetchPool pool;
    std::atomic<int> running{0};
    EXPECT_THROW(pool.run(64, 8,
                          [&](size_t i) {
                              running.fetch_add(1);
                              std::this_thread::sleep_for(std::chrono::microseconds(100));
                              // Lowered before the throw, so the failing body does not count as
                              // still running.
                              running.fetch_sub(1);
                              if (i == 5) throw std::runtime_error("boom");
                              return true;
                          }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);  // no body is still running once run() returned
}


TEST(FetchPool, AForkedChildWorksWithAPoolOfItsOwn) {
    FetchPool& pool = FetchPool::shared();
    std::atomic<int> n{0};
    auto body = [&](size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        n.fetch_add(1);
        return true;
    };
    pool.run(32, 16, body);
    // The pool must own threads before the fork, or finding none in the child would prove nothing.
    ASSERT_GT(pool.workers(), 0u);
    // Only the calling thread exists in the child. The pool's memory is copied but its workers are
    // not, so a batch handed to them would never end.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a hang ends the child by signal, which fails the test
        // The child's copy still holds the 32 from the parent's batch.
        n = 0;
        // Asked before run(), which starts new workers.
        bool fresh = pool.workers() == 0;
        pool.run(32, 16, body);
        bool regrown = pool.workers() > 0;
        // The verdict travels as the exit status, since a failed expectation in the child would
        // not reach the parent. _exit() also skips exit handlers and static destructors inherited
        // from the parent.
        _exit(n.load() == 32 && fresh && regrown ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if the alarm ended the child; the exit status has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    n = 0;
    pool.run(32, 16, body);  // the parent's pool is untouched
    EXPECT_EQ(n.load(), 32);
}

}  // namespace
}  // namespace korvel
