// Verification and decoding of one payload page: checksums and digest of the stored bytes,
// bounded decompression, the page head, every row's framing and order, the values of the wanted
// rows, and the page's boundaries against its index entry. Every failure is Corrupted at
// "<node-property-pages>"; a page is never partly accepted.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/sst/node_props/format.h"
#include "storage/sst/node_props/limits.h"

namespace korvel {

// What an object holds for one (node, property): nothing, an explicit null, or a value.
struct NodePropertySlot {
    enum class State : uint8_t { Unset, Null, Value };
    State state = State::Unset;
    Value value;  // meaningful for State::Value

    static NodePropertySlot null() { return {State::Null, Value()}; }
    static NodePropertySlot of(Value v) { return {State::Value, std::move(v)}; }
    bool is_unset() const { return state == State::Unset; }
    friend bool operator==(const NodePropertySlot&, const NodePropertySlot&) = default;
};

// One decoded row of a page: its NodeId, ordinal, and Null or Value.
struct NodePropertyPageRow {
    NodeId node_id;
    uint64_t ordinal = 0;
    NodePropertySlot slot;
};

namespace property_pages {
// Decodes the stored bytes of one page. `wanted` (sorted, unique) selects the rows whose values
// are decoded and returned; nullptr decodes and returns every row. Other rows are framed and
// order-checked only.
StorageResult<std::vector<NodePropertyPageRow>> decode_payload_page(
    std::string_view stored, const NodePropertyPageIndexEntry& entry, const npp::Uuid& object_uuid,
    const NodePropertyLimits& limits, const std::vector<NodeId>* wanted = nullptr);
}  // namespace property_pages

}  // namespace korvel
