/*
 * Turns property values into keys that can be compared and hashed. Each value becomes a part with
 * its own type tag, and collect_parts and from_values line the parts up in the order given,
 * returning nullopt at the first value that has no part. The hash reads the same fields that
 * equality compares, so equal keys hash alike.
 */
#include "storage/unique_index/unique_key.h"

#include <cstring>

#include "core/hash.h"

namespace korvel {

UniqueKeyPart UniqueKeyPart::float64(double v) {
    uint64_t bits = 0;
    // Both zeros equal 0.0 and keep bits at 0; copying -0.0 would set the sign bit and split one
    // key in two.
    if (v != 0.0) std::memcpy(&bits, &v, sizeof bits);
    return {Float, bits, {}};
}

std::optional<UniqueKeyPart> UniqueKeyPart::from_value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Str: return string(*v.get_if<std::string>());
        case Value::Kind::I64: return integer(*v.get_if<int64_t>());
        case Value::Kind::Bool: return boolean(*v.get_if<bool>());
        case Value::Kind::F64: {
            double d = *v.get_if<double>();
            // NaN is the one double unequal to itself.
            if (d != d) return std::nullopt;
            return float64(d);
        }
        case Value::Kind::Bytes: return byte_string(v.get_if<ByteString>()->bytes);
        case Value::Kind::Date: return date(v.get_if<DateDays>()->days);
        case Value::Kind::DateTime: return date_time(v.get_if<DateTimeMicros>()->micros);
        default: return std::nullopt;
    }
}

std::optional<UniqueKey> UniqueKey::collect_parts(const PropertyMap& properties,
                                                  const std::vector<std::string>& names) {
    UniqueKey key;
    key.parts.reserve(names.size());
    for (const auto& name : names) {
        auto it = properties.find(name);
        if (it == properties.end()) return std::nullopt;
        auto part = UniqueKeyPart::from_value(it->second);
        if (!part) return std::nullopt;
        key.parts.push_back(std::move(*part));
    }
    return key;
}

std::optional<UniqueKey> UniqueKey::from_values(const std::vector<Value>& values) {
    UniqueKey key;
    key.parts.reserve(values.size());
    for (const auto& v : values) {
        auto part = UniqueKeyPart::from_value(v);
        if (!part) return std::nullopt;
        key.parts.push_back(std::move(*part));
    }
    return key;
}

size_t UniqueKeyHash::operator()(const UniqueKey& k) const noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ k.parts.size();
    for (const auto& p : k.parts) {
        uint64_t part = xxh3_64(p.bytes) ^ (p.scalar * 0xC2B2AE3D27D4EB4Full) ^ p.tag;
        // Each step mixes the running hash with the next part, so the same parts in another order
        // generally hash differently.
        h = (h ^ part) * 0x100000001B3ull + (h >> 29);
    }
    return static_cast<size_t>(h);
}

}  // namespace korvel
