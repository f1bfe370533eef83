#include "core/paced_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "storage/flush/check_counter.h"

namespace korvel {
namespace {

// Cheap steps are checked every 4096; slow ones as soon as 10 ms have passed, at the next step
// that reads the clock (every 64): a walk whose entries each take long still checks often. With
// the clock turned off, slow or not, a walk checks exactly once per 4096 steps.
TEST(PacedCheck, ChecksByCountAndByElapsedTime) {
    struct Case {
        uint64_t steps;
        std::chrono::microseconds per_step;
        bool clock;
        uint64_t min_checks, max_checks;
    };
    const Case cases[] = {
        {4095, std::chrono::microseconds(0), true, 0, 4095 / 64},
        {8192, std::chrono::microseconds(0), true, 2, 8192 / 64},
        // 64 steps of 200 us pass 10 ms: each clock read checks.
        {192, std::chrono::microseconds(200), true, 3, 3},
        {8192, std::chrono::microseconds(0), false, 2, 2},
        {192, std::chrono::microseconds(200), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps of " + std::to_string(c.per_step.count()) + " us" +
                     (c.clock ? "" : ", counted only"));
        std::optional<testing::CountedChecksOnly> counted;
        if (!c.clock) counted.emplace();
        CancelToken token;
        testing::CheckCounter counter(token, 0);
        PacedCheck pace;
        for (uint64_t i = 0; i < c.steps; ++i) {
            if (c.per_step.count() > 0) std::this_thread::sleep_for(c.per_step);
            ASSERT_TRUE(pace.step().ok());
        }
        EXPECT_GE(counter.checks(), c.min_checks);
        EXPECT_LE(counter.checks(), c.max_checks);
    }
    EXPECT_TRUE(PacedCheck::clock_checks_on());
}

// A paced loop stops at the first check after its flag is raised, with the cancellation.
TEST(PacedCheck, ReportsTheInstalledCancellation) {
    const testing::CountedChecksOnly counted;
    CancelToken token;
    const query_deadline::CancelScope scope(token);
    PacedCheck pace;
    uint64_t steps = 0;
    StorageResult<void> r;
    for (; steps < 3 * 4096 && r.ok(); ++steps) {
        if (steps == 5000) token.cancel();
        r = pace.step();
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::Cancelled>());
    EXPECT_EQ(steps, 2u * 4096);
}

}  // namespace
}  // namespace korvel
