#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/beside_work.h"
#include "core/runtime/read_context.h"
#include "core/runtime/threads.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Spins until `pred` holds or a generous bound passes (the test then fails on its own check).
template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
}

TEST(Runtime, RunsManyTasksOnAtMostItsWorkers) {
    constexpr size_t kWorkers = 3;
    Runtime rt(kWorkers);
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0}, most{0}, ran{0};
    std::vector<TaskHandle> handles;
    for (int i = 0; i < 64; ++i) {
        handles.push_back(rt.spawn([&](const CancelToken&) {
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard lock(mu);
                threads.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(100us);
            --inside;
            ++ran;
        }));
    }
    for (const TaskHandle& h : handles) EXPECT_EQ(h.wait(), TaskOutcome::Finished);
    EXPECT_EQ(ran.load(), 64);
    EXPECT_LE(most.load(), static_cast<int>(kWorkers));
    EXPECT_LE(threads.size(), kWorkers);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    EXPECT_LE(rt.workers(), kWorkers);
}

TEST(Runtime, CancelDropsQueuedTasksAndStopsRunningOnes) {
    Runtime rt(1);
    std::atomic<bool> started{false};
    std::atomic<int> laps{0};
    TaskHandle running = rt.spawn([&](const CancelToken& token) {
        started = true;
        while (!token.cancelled()) {
            ++laps;
            std::this_thread::sleep_for(100us);
        }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The only worker is busy: this one waits in the queue and must never start.
    std::atomic<bool> queued_ran{false};
    TaskHandle queued = rt.spawn([&](const CancelToken&) { queued_ran = true; });
    queued.cancel();
    EXPECT_TRUE(queued.done());
    EXPECT_EQ(queued.wait(), TaskOutcome::Cancelled);

    EXPECT_FALSE(running.done());
    running.cancel();
    EXPECT_EQ(running.wait(), TaskOutcome::Finished);
    EXPECT_TRUE(running.token().cancelled());
    // The worker is free again and the dropped task stays dropped.
    EXPECT_EQ(rt.spawn([](const CancelToken&) {}).wait(), TaskOutcome::Finished);
    EXPECT_FALSE(queued_ran.load());
}

TEST(Runtime, AThrowingTaskFailsAloneAndTheWorkerGoesOn) {
    Runtime rt(1);
    TaskHandle bad = rt.spawn([](const CancelToken&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(bad.wait(), TaskOutcome::Failed);
    EXPECT_EQ(rt.spawn([](const CancelToken&) {}).wait(), TaskOutcome::Finished);
}

TEST(Runtime, ShutdownCancelsRunningDropsQueuedAndJoins) {
    std::atomic<bool> started{false}, stopped{false}, queued_ran{false};
    TaskHandle running, queued;
    {
        Runtime rt(1);
        running = rt.spawn([&](const CancelToken& token) {
            started = true;
            while (!token.cancelled()) std::this_thread::sleep_for(100us);
            stopped = true;
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        queued = rt.spawn([&](const CancelToken&) { queued_ran = true; });
        // Dropping the runtime must not wait for a task that never ends on its own.
    }
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(running.done());
    EXPECT_EQ(queued.wait(), TaskOutcome::Cancelled);
    EXPECT_FALSE(queued_ran.load());

    Runtime rt(2);
    rt.shutdown();
    EXPECT_EQ(rt.workers(), 0u);
    EXPECT_EQ(rt.spawn([](const CancelToken&) {}).wait(), TaskOutcome::Cancelled);
    // A batch still completes, on the caller alone.
    std::atomic<int> items{0};
    rt.run_batch(10, 4, [&](size_t) { return ++items, true; });
    EXPECT_EQ(items.load(), 10);
}

TEST(Runtime, ShutdownAllJoinsEveryLiveRuntimeJoinedAtExit) {
    Runtime a(2), b(2), process_wide(2, false);
    process_wide.spawn([](const CancelToken&) {}).wait();
    std::atomic<int> ran{0};
    a.spawn([&](const CancelToken&) { ++ran; }).wait();
    b.spawn([&](const CancelToken&) { ++ran; }).wait();
    ASSERT_GT(a.workers() + b.workers(), 0u);
    Runtime::shutdown_all();
    EXPECT_EQ(a.workers(), 0u);
    EXPECT_EQ(b.workers(), 0u);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(process_wide.spawn([&](const CancelToken&) { ++ran; }).wait(), TaskOutcome::Finished);
    EXPECT_EQ(ran.load(), 3);
}

TEST(Runtime, ABatchFromInsideATaskNeverWaitsForAFreeWorker) {
    Runtime rt(1);  // the task holds the only worker
    std::atomic<int> items{0};
    TaskHandle h = rt.spawn([&](const CancelToken&) {
        rt.run_batch(32, 8, [&](size_t) { return ++items, true; });
    });
    EXPECT_EQ(h.wait(), TaskOutcome::Finished);
    EXPECT_EQ(items.load(), 32);
}

// The partner of a pipeline must be running beside the caller, or the caller's wait on it
// never ends: start_now gives a worker that is free now or nothing, never a queued place.
TEST(Runtime, StartNowRunsBesideTheCallerOrRefuses) {
    Runtime rt(2);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    auto partner = [&](const CancelToken&) {
        ++running;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    };
    auto first = rt.start_now(partner);
    ASSERT_TRUE(first.has_value());
    // The caller may block on its partner: it must already be on a worker.
    EXPECT_TRUE(eventually([&] { return running.load() == 1; }));
    auto second = rt.start_now(partner);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(eventually([&] { return running.load() == 2; }));
    // Every worker taken: refused rather than queued behind them.
    EXPECT_FALSE(rt.start_now(partner).has_value());
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(first->wait(), TaskOutcome::Finished);
    EXPECT_EQ(second->wait(), TaskOutcome::Finished);

    // A task already queued takes the next free worker: one more start would wait behind it.
    Runtime one(1);
    std::atomic<bool> held{true};
    TaskHandle busy = one.spawn([&](const CancelToken&) {
        while (held.load()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(eventually([&] { return one.workers() == 1; }));
    TaskHandle queued = one.spawn([](const CancelToken&) {});
    EXPECT_FALSE(one.start_now([](const CancelToken&) {}).has_value());
    held = false;
    EXPECT_EQ(queued.wait(), TaskOutcome::Finished);
    // Once idle, the worker is free again; after shutdown nothing starts.
    std::optional<TaskHandle> again;
    EXPECT_TRUE(eventually([&] {
        if (!again) again = one.start_now([](const CancelToken&) {});
        return again.has_value();
    }));
    again->wait();
    one.shutdown();
    EXPECT_FALSE(one.start_now([](const CancelToken&) {}).has_value());

    // Started, then the runtime shuts down before (or after) a worker took it: it still runs,
    // since its caller waits on it.
    for (int round = 0; round < 20; ++round) {
        Runtime late(1);
        std::atomic<bool> ran{false};
        auto pinned = late.start_now([&](const CancelToken&) { ran = true; });
        ASSERT_TRUE(pinned.has_value());
        late.shutdown();
        EXPECT_EQ(pinned->wait(), TaskOutcome::Finished);
        EXPECT_TRUE(ran.load());
    }
}

// The two ends of a one-slot hand-off: the caller waits for the other end after every item,
// so that end must run beside it whether or not a worker is free.
TEST(BesideWork, RunsBesideItsCallerWithOrWithoutAFreeWorker) {
    for (const bool busy : {false, true}) {
        Runtime rt(1);
        const Runtime::Use use(&rt);
        std::atomic<bool> hold{busy};
        TaskHandle holder = rt.spawn([&](const CancelToken&) {
            while (hold.load()) std::this_thread::sleep_for(1ms);
        });
        if (busy) {
            EXPECT_TRUE(eventually([&] { return rt.workers() == 1 && !holder.done(); }));
        }
        std::mutex mu;
        std::condition_variable cv;
        std::optional<int> slot;
        int taken = 0;
        {
            BesideWork reader([&] {
                for (int i = 0; i < 100; ++i) {
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return slot.has_value(); });
                    taken += *slot == i;
                    slot.reset();
                    cv.notify_all();
                }
            });
            for (int i = 0; i < 100; ++i) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return !slot.has_value(); });
                slot = i;
                cv.notify_all();
            }
        }
        EXPECT_EQ(taken, 100) << busy;
        hold = false;
        holder.wait();
    }
}

TEST(Runtime, WithoutAnyWorkerTasksRunOnTheCaller) {
    ScopedThreadStartLimit none(0);
    Runtime rt(4);
    std::thread::id where;
    EXPECT_EQ(rt.spawn([&](const CancelToken&) { where = std::this_thread::get_id(); }).wait(),
              TaskOutcome::Finished);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(rt.workers(), 0u);
}

TEST(ReadContext, FanOutRunsOnTheGivenRuntimeAndStopsAfterAFailure) {
    Runtime rt(3);
    ReadContext ctx;
    ctx.runtime = &rt;
    std::atomic<int> ran{0};
    auto r = ctx.run_parallel(200, 4, [&](size_t i) -> StorageResult<void> {
        ++ran;
        if (i == 7) return err(StorageError::invariant("item 7"));
        return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("item 7"), std::string::npos);
    EXPECT_GE(ran.load(), 8);
    EXPECT_LT(ran.load(), 200);
    EXPECT_GT(rt.workers(), 0u);
}

TEST(ReadContext, CancellationAndTheDeadlineEndARead) {
    ReadContext ctx;
    EXPECT_TRUE(ctx.check().ok());
    ReadContext copy = ctx;
    copy.cancel.cancel();  // a copy shares the flag
    ASSERT_FALSE(ctx.check().ok());
    EXPECT_TRUE(ctx.check().error().is<storage_error::Cancelled>());
    EXPECT_EQ(ctx.check().error().message(), "read was cancelled");

    ReadContext late;
    late.deadline = ReadContext::Clock::now() - 1ms;
    ASSERT_FALSE(late.check().ok());
    EXPECT_EQ(late.check().error().message(), "read query exceeded its deadline");
    ReadContext early;
    early.deadline = ReadContext::Clock::now() + 1h;
    EXPECT_TRUE(early.check().ok());
}

TEST(ReadContext, BudgetsAreSharedByCopiesAndCountEveryThread) {
    ReadContext ctx;
    ctx.budget = std::make_shared<ReadBudget>(1000, std::nullopt);
    Runtime rt(3);
    ctx.runtime = &rt;
    const ReadContext copy = ctx;
    auto r = copy.run_parallel(8, 4, [&](size_t) { return copy.charge(100, 1 << 20); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ctx.budget->rows(), 800u);
    auto over = ctx.charge(201);
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(over.error().is<storage_error::ReadBudgetExceeded>());
    EXPECT_EQ(over.error().message(), "read exceeded its budget of 1000 rows");
    EXPECT_FALSE(ctx.charge(0).ok());  // stays exceeded

    ReadContext bytes;
    bytes.budget = std::make_shared<ReadBudget>(std::nullopt, 4096);
    EXPECT_TRUE(bytes.charge(1'000'000, 4096).ok());
    EXPECT_EQ(bytes.charge(0, 1).error().message(), "read exceeded its budget of 4096 bytes");
    // A cancelled read reports that, not its budget.
    bytes.cancel.cancel();
    EXPECT_TRUE(bytes.charge(0, 0).error().is<storage_error::Cancelled>());
}

// Code below the snapshot sees only the thread's installed limits: the context's fan-out and
// install() must put the read's flag and deadline there, and take them away again after.
TEST(ReadContext, InstalledLimitsReachCodeBelowTheSnapshotOnEveryThread) {
    Runtime rt(3);
    ReadContext ctx;
    ctx.runtime = &rt;
    ctx.deadline = ReadContext::Clock::now() + 1h;
    ctx.cancel.cancel();
    std::atomic<int> cancelled{0};
    auto r = ctx.run_parallel(6, 3, [&](size_t) -> StorageResult<void> {
        auto below = query_deadline::check();
        if (!below.ok() && below.error().is<storage_error::Cancelled>()) ++cancelled;
        EXPECT_EQ(query_deadline::current(), ctx.deadline);
        return {};
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(cancelled.load(), 6);
    EXPECT_TRUE(query_deadline::check().ok());  // nothing left behind on the caller

    {
        const query_deadline::Scope installed = ctx.install();
        EXPECT_TRUE(query_deadline::check().error().is<storage_error::Cancelled>());
        // A read started inside keeps the enclosing read's flag and the earlier deadline.
        ReadContext inner;
        inner.deadline = ReadContext::Clock::now() + 2h;
        const query_deadline::Scope nested = inner.install();
        EXPECT_EQ(query_deadline::current(), ctx.deadline);
        EXPECT_TRUE(query_deadline::check().error().is<storage_error::Cancelled>());
    }
    EXPECT_TRUE(query_deadline::check().ok());
    EXPECT_EQ(query_deadline::current(), std::nullopt);
}

}  // namespace
}  // namespace korvel
