// Node ids in open-addressed tables: equality as two word compares (the defaulted operator==
// calls memcmp, a third of a probe's time) and a hash whose low bits depend on every byte (ids
// share long runs of bytes and differ anywhere), for tables that mask the low bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/node_id.h"

namespace korvel {

inline bool same_node_id(const NodeId& a, const NodeId& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes.data(), 8);
    std::memcpy(&a1, a.bytes.data() + 8, 8);
    std::memcpy(&b0, b.bytes.data(), 8);
    std::memcpy(&b1, b.bytes.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline uint64_t node_id_slot_hash(const NodeId& key) {
    uint64_t a, b;
    std::memcpy(&a, key.bytes.data(), 8);
    std::memcpy(&b, key.bytes.data() + 8, 8);
    uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace korvel
