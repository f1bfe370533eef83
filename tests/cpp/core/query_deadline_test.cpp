#include "core/query_deadline.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/cancel.h"

namespace korvel {
namespace {

bool timed_out() {
    auto r = query_deadline::check();
    return !r.ok() && r.error().is<storage_error::Timeout>();
}

TEST(QueryDeadline, AnInstalledCancellationStopsTheWorkOfItsThreadOnly) {
    CancelToken token;
    EXPECT_FALSE(timed_out());
    {
        query_deadline::CancelScope scope(&token.flag());
        EXPECT_FALSE(timed_out());
        token.cancel();
        EXPECT_TRUE(timed_out());
        // Another thread has its own cell.
        bool other = true;
        std::thread([&] { other = timed_out(); }).join();
        EXPECT_FALSE(other);
        {
            // A nested scope replaces it and gives it back.
            CancelToken fresh;
            query_deadline::CancelScope inner(&fresh.flag());
            EXPECT_FALSE(timed_out());
        }
        EXPECT_TRUE(timed_out());
    }
    EXPECT_FALSE(timed_out());
}

TEST(QueryDeadline, CancellationAndDeadlineEachStopTheWork) {
    CancelToken token;
    query_deadline::CancelScope cancel(&token.flag());
    {
        query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
        EXPECT_TRUE(timed_out());
    }
    query_deadline::Scope later(query_deadline::Clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(timed_out());
    token.cancel();
    EXPECT_TRUE(timed_out());
}

}  // namespace
}  // namespace korvel
