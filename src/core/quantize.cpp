#include "core/quantize.h"

#include <cmath>

namespace korvel {

QuantizedI8 quantize_i8(std::span<const float> components) {
    QuantizedI8 out;
    out.codes.assign(components.size(), 0);
    float m = 0.0f;
    for (float x : components) {
        if (std::isfinite(x)) m = std::max(m, std::fabs(x));
    }
    float scale = m / 127.0f;
    // A subnormal maximum can make the scale underflow to 0; dividing by it would give
    // infinities and NaN, so such a vector is treated like an all-zero one.
    if (scale == 0.0f) return out;
    out.scale = scale;
    for (size_t i = 0; i < components.size(); ++i) {
        float x = components[i];
        if (!std::isfinite(x)) continue;
        float q = std::round(x / scale);  // halves away from zero
        q = std::fmin(127.0f, std::fmax(-127.0f, q));
        out.codes[i] = static_cast<int8_t>(q);
    }
    return out;
}

}  // namespace korvel
