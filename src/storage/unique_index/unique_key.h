// UniqueKey: the value of a node under one uniqueness constraint, one tagged part per
// constrained property. Integer 1 and float 1.0 differ; 0.0 and -0.0 are one key; a string and
// a byte string with the same bytes differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace korvel {

struct UniqueKeyPart {
    enum Tag : uint8_t {
        String = 0, Integer = 1, Bool = 2, Float = 3, Bytes = 4, Date = 5, DateTime = 6
    };
    uint8_t tag = String;
    uint64_t scalar = 0;  // integer, bool, float bits (zero folded), date, date-time
    std::string bytes;    // string and bytes payloads

    static UniqueKeyPart string(std::string s) { return {String, 0, std::move(s)}; }
    static UniqueKeyPart integer(int64_t v) { return {Integer, static_cast<uint64_t>(v), {}}; }
    static UniqueKeyPart boolean(bool v) { return {Bool, v ? 1u : 0u, {}}; }
    // Nullopt-free: callers filter NaN first (it has no part). +0.0 and -0.0 fold together.
    static UniqueKeyPart float64(double v);
    static UniqueKeyPart byte_string(std::string b) { return {Bytes, 0, std::move(b)}; }
    static UniqueKeyPart date(int32_t days) {
        return {Date, static_cast<uint64_t>(static_cast<int64_t>(days)), {}};
    }
    static UniqueKeyPart date_time(int64_t micros) {
        return {DateTime, static_cast<uint64_t>(micros), {}};
    }

    // The part of a property value; null, NaN, vectors, lists and maps have none.
    static std::optional<UniqueKeyPart> from_value(const Value& v);

    friend bool operator==(const UniqueKeyPart&, const UniqueKeyPart&) = default;
};

struct UniqueKey {
    std::vector<UniqueKeyPart> parts;

    // The key of a node from its properties, one part per name in the given order; nullopt
    // when a name is missing or its value has no part.
    static std::optional<UniqueKey> collect_parts(const PropertyMap& properties,
                                                  const std::vector<std::string>& names);
    // The same from values already in constraint order.
    static std::optional<UniqueKey> from_values(const std::vector<Value>& values);

    friend bool operator==(const UniqueKey&, const UniqueKey&) = default;
};

struct UniqueKeyHash {
    size_t operator()(const UniqueKey& k) const noexcept;
};

}  // namespace korvel
