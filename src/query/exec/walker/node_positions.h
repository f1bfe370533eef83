// NodePositions: node id -> dense position by open addressing, for loops that look a node up
// once per edge: a lookup costs a probe, not a node allocation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/node_id_words.h"

namespace korvel::walker {

class NodePositions {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The position of `id` and whether this call added it (at the end).
    std::pair<uint32_t, bool> emplace(const NodeId& id) {
        if ((ids_.size() + 1) * 2 > slots_.size()) grow();
        for (size_t s = slot_of(id);; s = (s + 1) & mask_) {
            const uint32_t v = slots_[s];
            if (v == 0) {
                ids_.push_back(id);
                slots_[s] = static_cast<uint32_t>(ids_.size());
                return {static_cast<uint32_t>(ids_.size() - 1), true};
            }
            if (same_node_id(ids_[v - 1], id)) return {v - 1, false};
        }
    }
    // The position of `id`, or kNone.
    uint32_t find(const NodeId& id) const {
        if (slots_.empty()) return kNone;
        for (size_t s = slot_of(id);; s = (s + 1) & mask_) {
            const uint32_t v = slots_[s];
            if (v == 0) return kNone;
            if (same_node_id(ids_[v - 1], id)) return v - 1;
        }
    }
    // Positions fit 32 bits with the empty mark to spare.
    bool full() const { return ids_.size() >= (size_t{1} << 31); }
    const std::vector<NodeId>& ids() const { return ids_; }
    void clear() {
        ids_.clear();
        slots_.clear();
        mask_ = 0;
    }

private:
    size_t slot_of(const NodeId& id) const { return static_cast<size_t>(node_id_slot_hash(id)) & mask_; }
    void grow() {
        const size_t capacity = std::max<size_t>(64, slots_.size() * 2);
        slots_.assign(capacity, 0);
        mask_ = capacity - 1;
        for (size_t i = 0; i < ids_.size(); ++i) {
            size_t s = slot_of(ids_[i]);
            while (slots_[s] != 0) s = (s + 1) & mask_;
            slots_[s] = static_cast<uint32_t>(i + 1);
        }
    }

    std::vector<NodeId> ids_;
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
};

}  // namespace korvel::walker
