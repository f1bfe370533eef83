/*
 * Checks the store of named counts and nanosecond totals: what record() and event() add under a
 * name, on whatever thread, is read back through read_for_test(). Nothing clears the store between
 * tests, so each test that records uses names of its own, and a new test must do the same or its
 * exact totals will be off.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using profile::Totals;
using profile::u128;

TEST(ProfileSwitch, ReadOnceAndStable) {
    EXPECT_EQ(profile::enabled(), profile::enabled());  // cached, stable
}

TEST(ProfileRecord, ConcurrentRecordingsAllCount) {
    static constexpr char kName[] = "ProfileTest::concurrent";
    constexpr int kThreads = 8, kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kPerThread; ++i) profile::record(kName, 3);
        });
    }
    for (auto& th : threads) th.join();
    // Read only after the joins, when no recording is still under way: 8 threads times 5000
    // recordings of 3 give a count of 40000 and a total of 120000.
    auto totals = profile::read_for_test(kName);
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->count, uint64_t{kThreads} * kPerThread);
    EXPECT_EQ(totals->total_nanos, u128{3} * kThreads * kPerThread);
}

TEST(ProfileRecord, NamesAreComparedByBytesNotAddress) {
    // Two strings with equal text in separate storage, and a literal as the third. The recordings
    // of 1 and 2 add up to 3, and the event raises the count to 3 without adding time.
    std::string a = "ProfileTest::same";
    std::string b = "ProfileTest::same";
    profile::record(a, 1);
    profile::record(b, 2);
    profile::event("ProfileTest::same");
    EXPECT_EQ(profile::read_for_test("ProfileTest::same"), (Totals{3, 3}));
    EXPECT_FALSE(profile::read_for_test("ProfileTest::never").has_value());
}

TEST(ProfileRecord, CountAndTotalSaturate) {
    constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();
    constexpr u128 kMaxNanos = ~u128{0};
    static constexpr char kName[] = "ProfileTest::saturate";
    // The count starts one below its maximum and the total five below. Recording 10 brings the
    // count exactly to its limit and carries the total past it; a wrapping sum would read 4.
    profile::set_for_test(kName, {kMaxCount - 1, kMaxNanos - 5});
    profile::record(kName, 10);
    EXPECT_EQ(profile::read_for_test(kName), (Totals{kMaxCount, kMaxNanos}));
    // More recordings, from other threads' shards too, stay at the maximum.
    std::thread([] { profile::record(kName, kMaxNanos); }).join();
    profile::event(kName);
    EXPECT_EQ(profile::read_for_test(kName), (Totals{kMaxCount, kMaxNanos}));
}

TEST(ProfileGuard, TimesOnlyWhenEnabledWhileEventsAlwaysCount) {
    static constexpr char kScope[] = "ProfileTest::scope";
    static constexpr char kEvent[] = "ProfileTest::scope.hit";
    {
        ProfileGuard guard(kScope);
        EXPECT_EQ(guard.active(), profile::enabled());
        profile::event(kEvent);
    }
    // The block has closed, so the guard has finished its timing. The event is there with zero
    // time whether or not profiling is on.
    EXPECT_EQ(profile::read_for_test(kEvent), (Totals{1, 0}));
    auto scope = profile::read_for_test(kScope);
    EXPECT_EQ(scope.has_value(), profile::enabled());
    if (scope) {
        EXPECT_EQ(scope->count, 1u);
    }
}

}  // namespace
}  // namespace korvel
