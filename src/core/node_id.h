// NodeId: the 128-bit UUID that names a node. Ordered by its bytes (= unsigned big-endian).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

struct NodeId {
    std::array<uint8_t, 16> bytes{};

    // The identifier whose bytes are `raw`, or nullopt when `raw` is not exactly 16 bytes.
    static std::optional<NodeId> from_bytes(std::string_view raw);
    // A new version-7 identifier from the process-wide generator: strictly greater than every
    // identifier generated before it in this process.
    static NodeId generate();
    // Simple, hyphenated, braced or "urn:uuid:" text, hex digits in either case. Fails with
    // CoreError::InvalidId "NodeId: {description}".
    static CoreResult<NodeId> parse(std::string_view text);

    // The 16 bytes as a byte view (valid while this NodeId lives).
    std::string_view as_bytes() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    bool is_nil() const;

    // Display form: 36 lower-case characters, 8-4-4-4-12.
    std::string to_string() const;
    // Debug form: "NodeId(" display ")".
    std::string debug() const;

    friend bool operator==(const NodeId&, const NodeId&) = default;
    friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
        int c = std::memcmp(a.bytes.data(), b.bytes.data(), 16);
        return c < 0 ? std::strong_ordering::less
                     : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
};

// Writes the display form.
std::ostream& operator<<(std::ostream& os, const NodeId& id);

}  // namespace korvel

template <>
struct std::hash<korvel::NodeId> {
    size_t operator()(const korvel::NodeId& id) const noexcept {
        uint64_t a, b;
        std::memcpy(&a, id.bytes.data(), 8);
        std::memcpy(&b, id.bytes.data() + 8, 8);
        return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
