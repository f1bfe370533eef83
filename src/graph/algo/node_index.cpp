/*
 * Maps ids to positions with an open-addressed table probed linearly from a keyed hash. Slots hold
 * positions only, so lookups and rehashing read the ids back from the caller's list, which must be
 * the same one on every call and keep its recorded entries in place.
 */
#include "graph/algo/node_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace korvel::algo {
namespace {

// b must lie in 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

HashKeys HashKeys::fresh() {
    // The device is read once per thread; each later draw advances the first key by one, which
    // keeps keys distinct (SipHash needs no further mixing of its key).
    thread_local HashKeys seed = [] {
        std::random_device rd;
        auto word = [&rd] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
        return HashKeys{word(), word()};
    }();
    ++seed.k0;
    return seed;
}

uint64_t hash_node_id(const NodeId& id, const HashKeys& keys) {
    uint64_t m0, m1;
    std::memcpy(&m0, id.bytes.data(), 8);
    std::memcpy(&m1, id.bytes.data() + 8, 8);
    uint64_t v0 = keys.k0 ^ 0x736f6d6570736575ull, v1 = keys.k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = keys.k0 ^ 0x6c7967656e657261ull, v3 = keys.k1 ^ 0x7465646279746573ull;
    for (uint64_t m : {m0, m1}) {
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The ids are 16 bytes, two whole words, so the closing word carries only the length in its
    // top byte.
    const uint64_t last = uint64_t{16} << 56;  // the message length, no tail bytes
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t NodeIndex::find(const std::vector<NodeId>& ids, const NodeId& id) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    // Ends because at least half the slots are empty. In 16 slots, a hash ending in 15 starts at
    // slot 15 and continues at slot 0.
    for (size_t s = hash_node_id(id, keys_) & mask;; s = (s + 1) & mask) {
        const uint32_t p = slots_[s];
        if (p == kNone || ids[p] == id) return p;
    }
}

void NodeIndex::insert(const std::vector<NodeId>& ids, uint32_t position) {
    // Growing before the write keeps the table at most half full: 16 slots take 8 ids, and the
    // ninth makes 18 > 16 and doubles them to 32.
    if (2 * (size_ + 1) > slots_.size()) grow(ids, std::max<size_t>(16, 2 * slots_.size()));
    const size_t mask = slots_.size() - 1;
    size_t s = hash_node_id(ids[position], keys_) & mask;
    while (slots_[s] != kNone) s = (s + 1) & mask;
    slots_[s] = position;
    ++size_;
}

void NodeIndex::reserve(const std::vector<NodeId>& ids, size_t count) {
    // `count` is the total expected, not an addition: 100 ids give 200, rounded up to 256 slots.
    const size_t want = std::bit_ceil(std::max<size_t>(16, 2 * count));
    if (want > slots_.size()) grow(ids, want);
}

void NodeIndex::grow(const std::vector<NodeId>& ids, size_t slots) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(slots, kNone);
    const size_t mask = slots - 1;
    for (uint32_t p : old) {
        if (p == kNone) continue;
        // The mask has changed, so each position is placed afresh. The ids are distinct, so no
        // comparison is needed.
        size_t s = hash_node_id(ids[p], keys_) & mask;
        while (slots_[s] != kNone) s = (s + 1) & mask;
        slots_[s] = p;
    }
}

}  // namespace korvel::algo
