#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/threads.h"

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

    // No thread can start: the piece runs on the caller's thread before run() returns.
    BackgroundWork work;
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    {
        ScopedThreadStartLimit none(0);
        work.run("a test piece", [&] { ran_on = std::this_thread::get_id(); });
    }
    EXPECT_EQ(ran_on, caller);
}

}  // namespace
}  // namespace korvel::testing
