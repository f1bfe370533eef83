/*
 * Exercises the limits a thread carries while it works: scope objects install a cancellation token
 * or a deadline, and check() reports whether one of them has struck. A scope holds for its own
 * thread and its own block, and leaving it restores what was there before, so the nesting of the
 * blocks below is part of what is tested.
 */
#include "core/query_deadline.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/cancel.h"

namespace korvel {
namespace {

bool timed_out() {
    auto r = query_deadline::check();
    return !r.ok() && r.error().is<storage_error::Timeout>();
}

// False both when work may go on and when it stopped for another reason, so the tests call check()
// directly where they need to know that nothing stopped it.
bool cancelled() {
    auto r = query_deadline::check();
    return !r.ok() && r.error().is<storage_error::Cancelled>();
}

TEST(QueryDeadline, AnInstalledCancellationStopsTheWorkOfItsThreadOnly) {
    CancelToken token;
    EXPECT_FALSE(timed_out());
    {
        query_deadline::CancelScope scope(token);
        EXPECT_FALSE(timed_out());
        token.cancel();
        EXPECT_TRUE(cancelled());
        // Another thread has its own cell.
        bool other = true;
        // Joined before the result is read. The token is already cancelled here, so only the lack
        // of a scope on the new thread can let its check pass.
        std::thread([&] { other = !query_deadline::check().ok(); }).join();
        EXPECT_FALSE(other);
        {
            // A nested scope replaces it and gives it back.
            CancelToken fresh;
            query_deadline::CancelScope inner(fresh);
            EXPECT_TRUE(query_deadline::check().ok());
        }
        EXPECT_TRUE(cancelled());
    }
    EXPECT_TRUE(query_deadline::check().ok());
}

TEST(QueryDeadline, CancellationAndDeadlineEachStopTheWork) {
    CancelToken token;
    query_deadline::CancelScope cancel(token);
    {
        // A deadline already past strikes at the first check, with no need to sleep.
        query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
        EXPECT_TRUE(timed_out());
    }
    // Installed beside the token, not in its place: the cancellation below must still be seen
    // through this scope.
    query_deadline::Scope later(query_deadline::Clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(query_deadline::check().ok());
    token.cancel();
    // A cancelled query reports its cancellation, not a time-out, even past its deadline.
    EXPECT_TRUE(cancelled());
    {
        query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
        EXPECT_TRUE(cancelled());
    }
}

}  // namespace
}  // namespace korvel
