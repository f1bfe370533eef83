/*
 * Checks the conversion between counts relative to 1970-01-01 and calendar fields, in both
 * directions and at the edges of the years 1 to 9999. Known values come first, then a day-by-day
 * walk against an independent month-length model, then random round trips. The last test covers
 * the checked conversions, which answer with an error text outside the range; from_days itself is
 * exercised far beyond it.
 */
#include "core/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

namespace korvel::civil {
namespace {

// One day in microseconds: 24 * 60 * 60 seconds of 1,000,000 each.
constexpr int64_t kDay = 86'400'000'000;

TEST(CivilTime, KnownDatesAndTimes) {
    struct Case {
        int64_t micros;
        int64_t year;
        int month, day, hour, minute, second, micro;
    };
    const int64_t y2024 = to_days(2024, 1, 1);
    // 54 years of 365 days are 19710, and the 13 leap days from 1972 to 2020 bring that to 19723.
    ASSERT_EQ(y2024, 19723);
    // Counts before the epoch must round down to the earlier day: -1 is the last microsecond of
    // 1969-12-31, not a negative time on 1970-01-01. In the fourth row 3723 seconds split into 1
    // h, 2 min and 3 s, with 4 microseconds left.
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 0},
        {-1, 1969, 12, 31, 23, 59, 59, 999999},
        {-kDay, 1969, 12, 31, 0, 0, 0, 0},
        {y2024 * kDay + 3'723'000'004, 2024, 1, 1, 1, 2, 3, 4},
        {to_days(2000, 2, 29) * kDay, 2000, 2, 29, 0, 0, 0, 0},
        {to_days(1, 1, 1) * kDay, 1, 1, 1, 0, 0, 0, 0},
        {to_days(10000, 1, 1) * kDay - 1, 9999, 12, 31, 23, 59, 59, 999999},
    };
    for (const Case& c : cases) {
        DateTime t = from_micros(c.micros);
        EXPECT_EQ(t.date.year, c.year) << c.micros;
        EXPECT_EQ(t.date.month, c.month) << c.micros;
        EXPECT_EQ(t.date.day, c.day) << c.micros;
        EXPECT_EQ(t.hour, c.hour) << c.micros;
        EXPECT_EQ(t.minute, c.minute) << c.micros;
        EXPECT_EQ(t.second, c.second) << c.micros;
        EXPECT_EQ(t.microsecond, c.micro) << c.micros;
        EXPECT_TRUE(checked_from_micros(c.micros).ok()) << c.micros;
    }
}

TEST(CivilTime, DaysRoundTripAgainstStepping) {
    // Walk day by day from 1969-12-01 with a simple month-length model, and compare.
    auto leap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The model must start on the same day as the loop below. The range crosses 1600, 2000 and
    // 2400, leap years by the 400 rule, and 1700, 1800, 1900, 2100, 2200 and 2300, which are not.
    int64_t y = 1599, m = 12, d = 1;
    for (int64_t days = to_days(1599, 12, 1); days < to_days(2401, 3, 1); ++days) {
        Date got = from_days(days);
        ASSERT_EQ(got.year, y);
        ASSERT_EQ(got.month, m);
        ASSERT_EQ(got.day, d);
        int len = lengths[m - 1] + (m == 2 && leap(y) ? 1 : 0);
        if (++d > len) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    // The fixed seed makes a failure repeatable. The counts reach 100 million days to either side,
    // more than 270,000 years, so negative years are covered too.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        auto days = static_cast<int64_t>(rng() % 200'000'000) - 100'000'000;
        Date c = from_days(days);
        ASSERT_EQ(to_days(c.year, c.month, c.day), days);
    }
}

// A stored date or date-time beyond the years 1..9999 is refused with its value named,
// never shown as some other date.
TEST(CivilTime, OutOfRangeValuesAreRefusedByName) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    // The first microsecond too late and the last one too early; the int64 limits beside them show
    // that extreme counts are refused as well.
    const int64_t after = to_days(10000, 1, 1) * kDay;
    const int64_t before = to_days(1, 1, 1) * kDay - 1;
    for (int64_t micros : {after, before, max, min}) {
        auto r = checked_from_micros(micros);
        ASSERT_FALSE(r.ok()) << micros;
        EXPECT_EQ(r.error(), "date-time " + std::to_string(micros) +
                                 " (microseconds since 1970-01-01 00:00:00 UTC) is outside the "
                                 "representable range 0001-01-01 to 9999-12-31");
    }
    const int64_t int32_max = std::numeric_limits<int32_t>::max();
    const int64_t int32_min = std::numeric_limits<int32_t>::min();
    for (int64_t days : {to_days(10000, 1, 1), to_days(0, 12, 31), int32_max, int32_min}) {
        auto r = checked_from_days(days);
        ASSERT_FALSE(r.ok()) << days;
        EXPECT_EQ(r.error(), "date " + std::to_string(days) +
                                 " (days since 1970-01-01) is outside the representable range "
                                 "0001-01-01 to 9999-12-31");
    }
    // Both end days belong to the range, so a bound that is off by one fails here or in the loop
    // above.
    EXPECT_TRUE(checked_from_days(to_days(9999, 12, 31)).ok());
    EXPECT_TRUE(checked_from_days(to_days(1, 1, 1)).ok());
}

}  // namespace
}  // namespace korvel::civil
