// Plain decimal texts against std::from_chars: shortest texts of random doubles, long random
// digit strings and texts a hair either side of the halfway point between two doubles, where
// a parse that rounds twice goes wrong.
#include "core/json/plain_decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace korvel::json {
namespace {

double reference(const std::string& text) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
    return d;
}

void expect_same(const std::string& text) {
    double got = 0;
    ASSERT_TRUE(plain_decimal(text, got)) << text;
    const double want = reference(text);
    uint64_t a, b;
    std::memcpy(&a, &got, 8);
    std::memcpy(&b, &want, 8);
    ASSERT_EQ(a, b) << text << ": " << got << " vs " << want;
}

TEST(PlainDecimalTest, TextsItDoesNotTake) {
    double d = 0;
    for (const char* text : {"", "-", "1", "-7", "1.", ".5", "-.5", "1.2.3", "1e5", "1.5e3", "+1.5", "1.5 ", " 1.5",
                             "0x1.8", "1,5", "nan", "-"}) {
        EXPECT_FALSE(plain_decimal(text, d)) << text;
    }
}

TEST(PlainDecimalTest, EdgesAgreeWithFromChars) {
    for (const char* text : {"0.0", "-0.0", "0.5", "-0.5", "1.5", "0.1", "0.2", "0.3", "123.456", "9007199254740993.0",
                             "9007199254740992.5", "18446744073709551615.0", "18446744073709551616.0",
                             "0.0000000000000000000000000001", "0.000000000000000000000000001",
                             "1.0000000000000000000000000001", "0.14285714285714285", "142.85714285714286",
                             "2.2250738585072014", "1.7976931348623157", "4.9406564584124654", "00.25",
                             "123456789012345678.9", "1234567890123456789.0", "12345678901234567890.5"}) {
        expect_same(text);
    }
    double d = 1;
    ASSERT_TRUE(plain_decimal("-0.0", d));
    EXPECT_TRUE(std::signbit(d));
}

TEST(PlainDecimalTest, RandomTextsAgreeWithFromChars) {
    std::mt19937_64 rng(42);
    char buf[400];
    for (int i = 0; i < 200000; ++i) {
        // The shortest fixed text of a random double of moderate size.
        const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 110);
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string text(buf, r.ptr);
        if (text.find('.') == std::string::npos) text += ".0";
        expect_same(text);
        // Random digits, 1 to 24 of them, the point anywhere inside.
        const int n = 2 + static_cast<int>(rng() % 23);
        std::string digits;
        for (int k = 0; k < n; ++k) digits.push_back(static_cast<char>('0' + rng() % 10));
        const size_t at = 1 + rng() % (digits.size() - 1);
        expect_same((rng() % 2 ? "-" : "") + digits.substr(0, at) + "." + digits.substr(at));
        // Just either side of the halfway point between a double and the next, in 17 to 19
        // significant digits.
        const double lo = 1 + static_cast<double>(rng() % 1000000) / 7.0;
        const double hi = std::nextafter(lo, 2 * lo);
        const long double mid = (static_cast<long double>(lo) + hi) / 2;
        for (int precision : {16, 17, 18}) {
            std::snprintf(buf, sizeof buf, "%.*Le", precision, mid);
            // As a plain decimal: shift the exponent into the point.
            const std::string e(buf);
            const size_t ep = e.find('e');
            const int exponent = std::stoi(e.substr(ep + 1));
            std::string mant = e.substr(0, 1) + e.substr(2, ep - 2);
            if (exponent < 0 || static_cast<size_t>(exponent) + 1 >= mant.size()) continue;
            expect_same(mant.substr(0, static_cast<size_t>(exponent) + 1) + "." + mant.substr(static_cast<size_t>(exponent) + 1));
        }
    }
}

}  // namespace
}  // namespace korvel::json
