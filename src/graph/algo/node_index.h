// A hash index from NodeId to its position in a list of ids, with fresh random hash keys per
// index. Node ids can be chosen by whoever writes the graph, so a fixed hash would let a crafted
// graph turn every probe into a long scan; keyed SipHash keeps probes short whatever the ids.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/node_id.h"

namespace korvel::algo {

// SipHash-1-3 keys. Each draw takes the calling thread's random seed, advanced per draw, so two
// indexes never share keys and iteration orders differ between calls.
struct HashKeys {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    static HashKeys fresh();
};

// SipHash-1-3 of the id's 16 bytes under `keys`.
uint64_t hash_node_id(const NodeId& id, const HashKeys& keys);

// Positions 0 .. size-1 of the ids it was given, in insertion order. The ids themselves live in
// the caller's list: the index keeps only positions, so it costs 4 to 8 bytes per node.
class NodeIndex {
public:
    static constexpr uint32_t kNone = UINT32_MAX;
    // The most ids one index holds (positions are 32-bit; kNone marks an empty slot).
    static constexpr uint64_t kMaxNodes = UINT32_MAX - 1;

    NodeIndex() : keys_(HashKeys::fresh()) {}

    // The position of `id` in `ids`, or kNone.
    uint32_t find(const std::vector<NodeId>& ids, const NodeId& id) const;
    // Records that `ids[position]` (already appended by the caller) is at `position`; the id
    // must not be in the index yet.
    void insert(const std::vector<NodeId>& ids, uint32_t position);
    void reserve(const std::vector<NodeId>& ids, size_t count);

private:
    void grow(const std::vector<NodeId>& ids, size_t slots);

    HashKeys keys_;
    std::vector<uint32_t> slots_;  // a power of two in size, at most half full
    size_t size_ = 0;
};

}  // namespace korvel::algo
