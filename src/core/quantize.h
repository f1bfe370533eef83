// Int8 quantisation of float vectors: one signed byte per component and one scale.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvel {

// A component reads back as codes[i] * scale.
struct QuantizedI8 {
    std::vector<int8_t> codes;
    float scale = 0.0f;
};

// scale = (largest finite |x|) / 127; each finite x becomes round-half-away-from-zero(x / scale)
// clamped to [-127, 127]; non-finite components become 0. All-zero (or non-finite) input, and
// input too small for a non-zero f32 scale, give zero codes and scale 0. Never fails.
QuantizedI8 quantize_i8(std::span<const float> components);

}  // namespace korvel
