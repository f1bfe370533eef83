#include "storage/unique_index/unique_key.h"

#include <cstring>

#include "core/hash.h"

namespace korvel {

UniqueKeyPart UniqueKeyPart::float64(double v) {
    uint64_t bits = 0;
    if (v != 0.0) std::memcpy(&bits, &v, sizeof bits);
    return {Float, bits, {}};
}

size_t UniqueKeyHash::operator()(const UniqueKey& k) const noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ k.parts.size();
    for (const auto& p : k.parts) {
        uint64_t part = xxh3_64(p.bytes) ^ (p.scalar * 0xC2B2AE3D27D4EB4Full) ^ p.tag;
        h = (h ^ part) * 0x100000001B3ull + (h >> 29);
    }
    return static_cast<size_t>(h);
}

}  // namespace korvel
