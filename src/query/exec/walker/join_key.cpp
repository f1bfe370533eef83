/*
 * Builds the byte string that groups join rows into buckets, then compares the actual values. A
 * shared key only proposes a match, so join_keys_equal must still confirm each pair.
 */
#include "query/exec/walker/join_key.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace korvel::walker {

std::optional<std::string> join_bucket_key(const std::vector<RuntimeValue>& values) {
    using Kind = RuntimeValue::Kind;
    std::string key;
    for (const RuntimeValue& v : values) {
        switch (v.kind()) {
            case Kind::Null:
            case Kind::Vector:
            case Kind::Vector8:
            case Kind::Path: return std::nullopt;
            case Kind::Integer:
            case Kind::Float: {
                // Large Integers can round to the same double: 9007199254740993 and
                // 9007199254740992 get one key and are told apart only by the later comparison.
                double d = v.get_if<int64_t>() ? static_cast<double>(*v.get_if<int64_t>()) : *v.get_if<double>();
                if (std::isnan(d)) return std::nullopt;
                // The two zeros differ in their sign bit, so without this they would land in
                // different buckets.
                if (d == 0) d = 0;  // -0.0 = 0.0
                const auto bits = std::bit_cast<uint64_t>(d);
                key += 'N';
                for (int i = 0; i < 8; ++i) key += static_cast<char>(bits >> (8 * i));
                break;
            }
            default: RuntimeValue::canonical_key(key, v);
        }
    }
    return key;
}

bool join_keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!runtime_values_equal(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace korvel::walker
