/*
 * Pins quantize_i8(), which turns floats into int8 codes with one shared scale, so that code times
 * scale comes back near the input. The scale is the largest finite magnitude divided by 127; NaN
 * and infinities do not count towards it and get code 0. The table fixes exact results for the
 * edge cases, and a second test bounds the round-trip error over a range.
 */
#include "core/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

TEST(QuantizeI8, Table) {
    struct Case {
        std::vector<float> in;
        std::vector<int8_t> codes;
        float scale;
    };
    // Halves round away from zero: at scale 1, -63.5 becomes -64 and 2.5 becomes 3. With 254 as
    // the largest magnitude the scale is 2, and 254 / 2 gives code 127.
    const Case cases[] = {
        {{}, {}, 0.0f},
        {{127.0f, -63.5f, 0.5f, 0.0f}, {127, -64, 1, 0}, 1.0f},
        {{2.5f, -2.5f, 127.0f}, {3, -3, 127}, 1.0f},
        {{0.0f, 0.0f}, {0, 0}, 0.0f},
        {{-0.0f}, {0}, 0.0f},
        {{kNaN, kInf}, {0, 0}, 0.0f},
        {{1.0f, kNaN, -1.0f}, {127, 0, -127}, 1.0f / 127.0f},
        {{-kInf, -254.0f, 254.0f}, {0, -127, 127}, 2.0f},
        {{-5.0f}, {-127}, 5.0f / 127.0f},
        {{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()},
         {127, -127},
         std::numeric_limits<float>::max() / 127.0f},
        // A maximum this small makes the f32 scale underflow: read back as zeros.
        {{kTiny, -kTiny, 0.0f}, {0, 0, 0}, 0.0f},
    };
    for (const Case& c : cases) {
        QuantizedI8 q = quantize_i8(c.in);
        EXPECT_EQ(q.codes, c.codes) << "input size " << c.in.size();
        EXPECT_EQ(q.scale, c.scale) << "input size " << c.in.size();
    }
}

TEST(QuantizeI8, RoundTripErrorIsAtMostHalfAStep) {
    std::vector<float> in;
    // Spans -111 to 111, so the scale is 111 / 127, about 0.874, and half a step about 0.437.
    for (int i = -300; i <= 300; ++i) in.push_back(static_cast<float>(i) * 0.37f);
    QuantizedI8 q = quantize_i8(in);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_GE(q.codes[i], -127);
        // The small addend leaves room for float rounding in the division and the product.
        EXPECT_LE(std::fabs(q.codes[i] * q.scale - in[i]), q.scale * 0.5f + 1e-4f) << in[i];
    }
}

}  // namespace
}  // namespace korvel
