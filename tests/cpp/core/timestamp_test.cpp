/*
 * Checks how Timestamp, a pair of seconds since 1970 and nanoseconds, turns into RFC 3339 text and
 * back. The tests are tables: a time is built from civil fields or parsed from text, written in
 * UTC, and in several tables parsed again to show that nothing was lost. They also pin the edges
 * of the format, such as signed years, leap seconds and offsets that move the date. Two lists of
 * malformed text must come back as a failed result.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvel {
namespace {

TEST(Timestamp, WritesTheShortestExactFraction) {
    const Timestamp base = Timestamp::from_civil(2024, 3, 9, 7, 5, 3);
    struct Case { uint32_t nanos; std::string text; };
    // The fraction has zero, three, six or nine digits, the fewest that lose nothing: 1'500'000 ns
    // is 1.5 ms, which three digits cannot hold, so .001500 is expected.
    const Case cases[] = {
        {0, "2024-03-09T07:05:03Z"},
        {5'000'000, "2024-03-09T07:05:03.005Z"},
        {500'000'000, "2024-03-09T07:05:03.500Z"},
        {1'500'000, "2024-03-09T07:05:03.001500Z"},
        {123'456'000, "2024-03-09T07:05:03.123456Z"},
        {123'456'700, "2024-03-09T07:05:03.123456700Z"},
        {1'000, "2024-03-09T07:05:03.000001Z"},
        {1, "2024-03-09T07:05:03.000000001Z"},
        {123'456'789, "2024-03-09T07:05:03.123456789Z"},
    };
    for (const auto& c : cases) {
        Timestamp t{base.seconds, c.nanos};
        EXPECT_EQ(t.to_rfc3339(), c.text);
        auto back = Timestamp::parse_rfc3339(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(*back, t);
    }
}

TEST(Timestamp, CivilEdges) {
    EXPECT_EQ(Timestamp{}.to_rfc3339(), "1970-01-01T00:00:00Z");
    // Seconds before 1970 are negative, so -1 is the last second of 1969.
    EXPECT_EQ((Timestamp{-1, 0}).to_rfc3339(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Timestamp::from_civil(2000, 2, 29, 23, 59, 59).to_rfc3339(), "2000-02-29T23:59:59Z");
    EXPECT_EQ(Timestamp::from_civil(9999, 12, 31, 0, 0, 0).to_rfc3339(), "9999-12-31T00:00:00Z");
    EXPECT_EQ(Timestamp::from_civil(10000, 1, 1, 0, 0, 0).to_rfc3339(), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(Timestamp::from_civil(-1, 1, 1, 0, 0, 0).to_rfc3339(), "-0001-01-01T00:00:00Z");
    // A leap second is shown as second 60.
    Timestamp leap = Timestamp::from_civil(2016, 12, 31, 23, 59, 59, 1'500'000'000);
    // The extra second lives in nanos: 59 s plus 1'500'000'000 ns is written as 60.500, while
    // seconds stays on the last second of the day.
    EXPECT_EQ(leap.to_rfc3339(), "2016-12-31T23:59:60.500Z");
    auto back = Timestamp::parse_rfc3339("2016-12-31T23:59:60.5Z");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, leap);
}

// Whatever the writer produces reads back, including the signed form of far-off years that an
// offset can push a stored time into.
TEST(Timestamp, SignedYearsReadBack) {
    struct Case { std::string text; std::string utc; };
    // An offset is subtracted, so midnight of year 0 at +01:00 is 23:00 on the last day of year
    // -1.
    const Case cases[] = {
        {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
        {"9999-12-31T23:30:00-01:00", "+10000-01-01T00:30:00Z"},
        {"-0001-12-31T23:00:00Z", "-0001-12-31T23:00:00Z"},
        {"+10000-01-01T00:30:00.5Z", "+10000-01-01T00:30:00.500Z"},
        {"-2000000-02-29T00:00:00Z", "-2000000-02-29T00:00:00Z"},
        {"+2024-05-01T02:00:00Z", "2024-05-01T02:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = Timestamp::parse_rfc3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
        EXPECT_EQ(t->to_rfc3339(), c.utc) << c.text;
        auto again = Timestamp::parse_rfc3339(c.utc);
        ASSERT_TRUE(again.ok()) << c.utc << ": " << again.error();
        EXPECT_EQ(*again, *t) << c.utc;
    }
    // The int64 minimum is no multiple of 86400, so the start of its day lies below the range and
    // must not overflow while the text is read.
    const Timestamp extremes[] = {
        {std::numeric_limits<int64_t>::max(), 999'999'999},
        {std::numeric_limits<int64_t>::min(), 0},
        {std::numeric_limits<int64_t>::min(), 1},
    };
    for (const auto& t : extremes) {
        auto back = Timestamp::parse_rfc3339(t.to_rfc3339());
        ASSERT_TRUE(back.ok()) << t.to_rfc3339() << ": " << back.error();
        EXPECT_EQ(*back, t) << t.to_rfc3339();
    }
    // A signed year still needs four digits, a real month and a result that fits: int64 seconds
    // reach about 292 billion years.
    const char* bad[] = {"+999-01-01T00:00:00Z", "-0001-13-01T00:00:00Z",
                         "+999999999999-01-01T00:00:00Z", "+1000000000000-01-01T00:00:00Z",
                         "+-2024-01-01T00:00:00Z", "+"};
    for (const char* text : bad) EXPECT_FALSE(Timestamp::parse_rfc3339(text).ok()) << text;
}

TEST(Timestamp, ParsesOffsetsToUtc) {
    struct Case { std::string text; std::string utc; };
    // 00:30 at +02:00 falls on the day before in UTC, here across a month end.
    const Case cases[] = {
        {"2024-05-01T02:00:00+02:00", "2024-05-01T00:00:00Z"},
        {"2024-05-01T00:30:00+02:00", "2024-04-30T22:30:00Z"},
        {"2024-12-31T23:00:00-01:30", "2025-01-01T00:30:00Z"},
        {"2024-05-01t02:00:00z", "2024-05-01T02:00:00Z"},
        {"2024-05-01 02:00:00.1234567891Z", "2024-05-01T02:00:00.123456789Z"},
        {"2024-05-01T02:00:00-00:00", "2024-05-01T02:00:00Z"},
        {"2024-05-01T02:00:00+23:59", "2024-04-30T02:01:00Z"},
    };
    for (const auto& c : cases) {
        auto t = Timestamp::parse_rfc3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text;
        EXPECT_EQ(t->to_rfc3339(), c.utc) << c.text;
    }
}

TEST(Timestamp, RefusesMalformedText) {
    // Second 61 is refused though 60 is read as a leap second, and an offset needs its colon and
    // an hour below 24.
    const char* bad[] = {
        "", "2024-05-01", "2024-05-01T02:00:00", "2024-05-01T02:00:00Zx", "2024-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T02:00:00+24:00",
        "2024-05-01T02:00:00.Z", "24-05-01T02:00:00Z", "2024-05-01T02:00:00+0200",
        "2024-05-01T02:00:61Z", "2024-05-01T02:00:00 Z",
    };
    for (const char* text : bad) EXPECT_FALSE(Timestamp::parse_rfc3339(text).ok()) << text;
}

}  // namespace
}  // namespace korvel
