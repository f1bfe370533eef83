#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/runtime/runtime.h"
#include "core/runtime/side_work.h"
#include "core/runtime/threads.h"

namespace korvel::testing {
namespace {

TEST(BackgroundWork, OnePieceAtATimeAndNoneLeftBehind) {
    std::atomic<int> done{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> running{false};
    auto piece = [&] {
        if (running.exchange(true)) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running = false;
        ++done;
    };
    {
        BackgroundWork work;
        work.run("a test piece", piece);
        work.run("a test piece", piece);  // waits for the first
        EXPECT_GE(done.load(), 1);
        work.wait();
        EXPECT_EQ(done.load(), 2);
        work.run("a test piece", piece);
    }  // the destructor waits for the third
    EXPECT_EQ(done.load(), 3);
    EXPECT_FALSE(overlapped.load());

    // No worker can start: the piece runs on the caller's thread before run() returns.
    Runtime runtime(2);
    const Runtime::Use on(&runtime);
    BackgroundWork work;
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    {
        ScopedThreadStartLimit none(0);
        work.run("a test piece", [&] { ran_on = std::this_thread::get_id(); });
    }
    EXPECT_EQ(ran_on, caller);
}

// A piece no worker has taken yet (every worker busy, or the runtime shut down) is run by the
// thread that waits for it, so waiting never depends on a free worker.
TEST(SideWork, AWaiterRunsWorkNoWorkerTook) {
    Runtime runtime(1);
    const Runtime::Use on(&runtime);
    std::atomic<bool> release{false};
    TaskHandle busy = runtime.spawn([&](const CancelToken&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::thread::id ran_on;
    SideWork side([&] { ran_on = std::this_thread::get_id(); });
    side.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    release = true;
    busy.wait();

    runtime.shutdown();
    bool ran = false;
    SideWork late([&] { ran = true; });
    late.join();
    EXPECT_TRUE(ran);

    SideWork throws([] { throw std::runtime_error("piece failed"); });
    EXPECT_THROW(throws.join(), std::runtime_error);
    throws.join();  // joined once: nothing left
}

}  // namespace
}  // namespace korvel::testing
