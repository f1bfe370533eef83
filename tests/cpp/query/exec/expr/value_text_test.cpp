/*
 * Checks how runtime values turn into text and which of them have no text at all. Fixed cases
 * cover the scalar, date and time forms, and a random sweep requires the text of a finite double
 * to read back to the same bits. A value without a text form gives an empty optional, not an
 * error.
 */
#include "query/exec/expr/value_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

namespace korvel::expr {
namespace {

using RV = RuntimeValue;

TEST(ValueText, ScalarTextForms) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        RV v;
        const char* text;
    };
    // Floats are written out in full without an exponent, and whole ones drop the fraction. Dates
    // count days and date-times microseconds from 1970. Years outside 0 to 9999 carry a sign. The
    // fraction of a second has no digits, three or six: 250000 microseconds give .250, while 1500
    // need .001500. One microsecond before 1970 falls on the previous day.
    const Case cases[] = {
        {RV::boolean(true), "true"},
        {RV::boolean(false), "false"},
        {RV::integer(-7), "-7"},
        {RV::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {RV::float64(3.0), "3"},
        {RV::float64(2.5), "2.5"},
        {RV::float64(1e21), "1000000000000000000000"},
        {RV::float64(1e-7), "0.0000001"},
        {RV::float64(0.1), "0.1"},
        {RV::float64(-0.0), "-0"},
        {RV::float64(0.0), "0"},
        {RV::float64(-1.5), "-1.5"},
        {RV::float64(std::nan("")), "NaN"},
        {RV::float64(inf), "inf"},
        {RV::float64(-inf), "-inf"},
        {RV::string("héllo"), "héllo"},
        {RV::date(0), "1970-01-01"},
        {RV::date(19787), "2024-03-05"},
        {RV::date(-719529), "-0001-12-31"},
        {RV::date(2932897), "+10000-01-01"},
        {RV::date_time(0), "1970-01-01T00:00:00Z"},
        {RV::date_time(1500), "1970-01-01T00:00:00.001500Z"},
        {RV::date_time(1709634030250000), "2024-03-05T10:20:30.250Z"},
        {RV::date_time(1709634030000123), "2024-03-05T10:20:30.000123Z"},
        {RV::date_time(-1), "1969-12-31T23:59:59.999999Z"},
    };
    for (const Case& c : cases) {
        auto t = value_to_string(c.v);
        ASSERT_TRUE(t.has_value()) << c.v.debug();
        EXPECT_EQ(*t, c.text) << c.v.debug();
    }
}

TEST(ValueText, ValuesWithoutTextForm) {
    const RV none[] = {
        RV(), RV::list({}), RV::map({}), RV::bytes("a"), RV::vector({1}), RV::vector8({1}, 1),
        RV::path({}), RV::node(NodeValue{}), RV::rel(RelValue{}),
        // Years beyond the calendar range that dates are shown in.
        RV::date(std::numeric_limits<int32_t>::max()),
        RV::date_time(std::numeric_limits<int64_t>::min()),
    };
    for (const RV& v : none) EXPECT_FALSE(value_to_string(v).has_value()) << v.debug();
    // The last representable years still have one.
    EXPECT_EQ(value_to_string(RV::date(95026236)).value_or("none").substr(0, 7), "+262142");
}

TEST(ValueText, RandomDoublesReadBackFromTheirText) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        double d;
        uint64_t bits = rng();
        // Random bits reach the whole range of exponents, including subnormals, unlike a uniform
        // distribution.
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaN do not follow the exact round trip tested here.
        if (!std::isfinite(d)) continue;
        const std::string t = float_text(d);
        EXPECT_EQ(t.find('e'), std::string::npos) << t;
        double back = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << t;
        // The parser must consume the whole text, or trailing characters would go unnoticed.
        ASSERT_EQ(r.ptr, t.data() + t.size()) << t;
        // Comparing bytes tells -0.0 from 0.0, which `==` would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << t;
    }
}

}  // namespace
}  // namespace korvel::expr
