// Edge-point lookups: the key of one edge of a known type, the versions a source holds of it,
// and the value of an edge-point index entry as the lookups read it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"

namespace korvel {

// src then dst: the same order as the 32 key bytes of the edge-point index.
struct EdgePointKey {
    NodeId src;
    NodeId dst;

    std::string bytes() const;
    friend auto operator<=>(const EdgePointKey&, const EdgePointKey&) = default;
    friend bool operator==(const EdgePointKey&, const EdgePointKey&) = default;
};

// One recorded version of one edge.
struct EdgePointLookupResult {
    struct Tombstone {};
    struct Properties {
        PropertyMap map;  // empty when properties were not asked for
    };
    // A live row of an edge table, whose properties are read only if it wins.
    struct EdgeTableRow {
        std::string location;  // full location text of the table
        uint64_t ordinal = 0;  // the row's index in the table and its property streams
    };

    uint64_t lsn = 0;
    std::variant<Tombstone, Properties, EdgeTableRow> payload;
};

using EdgePointVersions = std::vector<std::pair<EdgePointKey, EdgePointLookupResult>>;

namespace edge_point {

struct EdgePointValue {
    uint64_t lsn = 0;
    bool tombstone = false;
    PropertyMap properties;
};

// Checks header, flags, length, checksum and the tombstone rule, in that order; parses the
// properties only when asked. Every failure is an invariant error.
StorageResult<EdgePointValue> decode_value(std::string_view bytes, bool with_properties);

}  // namespace edge_point
}  // namespace korvel
