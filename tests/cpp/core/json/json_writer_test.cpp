/*
 * Pins the exact text the JSON writing functions produce. The float tests fix where plain notation
 * gives way to an exponent, separately for double and float, and what becomes of values JSON
 * cannot express. The rest covers string escapes and a Writer that appends to a caller's string
 * and puts in commas and colons by itself.
 */
#include "core/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel::json {
namespace {

TEST(JsonFloatText, DoublePrecision) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {3.0, "3.0"},
        {2.5, "2.5"},
        {-42.25, "-42.25"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},            // first digit at 10^-5: still plain
        {0.000001, "1e-6"},              // 10^-6: scientific
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},    // 10^15: still plain
        {1e16, "1e+16"},                 // 10^16: scientific
        {1.25e16, "1.25e+16"},
        {123456789012345.6, "123456789012345.6"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1e-100, "-1e-100"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
}

TEST(JsonFloatText, SinglePrecision) {
    struct Case {
        float v;
        const char* text;
    };
    // Single precision has its own limits: 10^-6 and 10^12 stay plain while 10^-7 and 10^13 go
    // scientific, whereas a double turns scientific at 10^-6 and 10^16.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.5f, "0.5"},
        {1.0f, "1.0"},
        {0.1f, "0.1"},  // shortest in single precision, not the double expansion
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
}

TEST(JsonFloatText, NonFiniteIsNull) {
    std::string out;
    append_f64(out, std::nan(""));
    append_f64(out, std::numeric_limits<double>::infinity());
    append_f32(out, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(out, "nullnullnull");
}

TEST(JsonStringText, Escapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The length 3 is given for the control bytes because a plain C string would stop at the zero
    // byte. Slash, 0x7f and UTF-8 bytes pass through unescaped.
    const Case cases[] = {
        {"ab", "\"ab\""},
        {"", "\"\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, PlacesCommas) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("a");
    w.u64(18446744073709551615ull);
    w.key("b");
    w.begin_array();
    // The minimum is built by subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal that could then be negated.
    w.i64(-9223372036854775807 - 1);
    w.null();
    w.begin_object();
    w.end_object();
    // A container that closes empty still counts as an element, so the next one needs a comma
    // before it.
    w.begin_array();
    w.end_array();
    w.boolean(true);
    w.end_array();
    w.key("c");
    w.f64(3.0);
    w.key("d");
    w.f32(0.5f);
    w.key("e");
    w.string("x");
    w.key("f");
    w.raw("[1]");
    w.end_object();
    EXPECT_EQ(out,
              "{\"a\":18446744073709551615,\"b\":[-9223372036854775808,null,{},[],true],"
              "\"c\":3.0,\"d\":0.5,\"e\":\"x\",\"f\":[1]}");
}

}  // namespace
}  // namespace korvel::json
