// A cursor over one node's live partners of one edge type, ascending: the shape a
// worst-case-optimal (leapfrog) intersection walks. Over an adjacency run it reads the run in
// place, skipping tombstones; otherwise it owns the merged list the snapshot built.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/edges/adjacency.h"

namespace korvel {

class PartnerCursor {
public:
    PartnerCursor() = default;
    // Over an ascending list without repeats.
    static PartnerCursor over(std::vector<NodeId> partners);
    // Over an adjacency run in place: valid while the adjacency lives (a snapshot keeps the
    // adjacencies it read for its own lifetime).
    static PartnerCursor over_run(const AdjacencyPartners& run);

    bool at_end() const { return pos_ >= size_; }
    // The current partner; only while !at_end().
    const NodeId& key() const { return at(pos_); }
    void next() {
        ++pos_;
        skip_dead();
    }
    // Moves to the first partner >= target; never moves back. Gallops from the current
    // position, so a run of seeks over one cursor costs no more than one pass.
    void seek(const NodeId& target);
    // Entries left to visit at most (tombstones of a run included).
    size_t remaining_bound() const { return size_ - pos_; }

private:
    const NodeId& at(size_t i) const { return from_run_ ? run_.partner(i) : owned_[i]; }
    void skip_dead() {
        if (!from_run_) return;
        while (pos_ < size_ && run_.tombstone(pos_)) ++pos_;
    }

    std::vector<NodeId> owned_;
    AdjacencyPartners run_{};
    bool from_run_ = false;
    size_t pos_ = 0;
    size_t size_ = 0;
};

// The live partners of many nodes in one dense array: node i's partners, ascending, are
// partners[offsets[i] .. offsets[i + 1]).
struct PartnerLists {
    std::vector<size_t> offsets{0};
    std::vector<NodeId> partners;

    size_t size() const { return offsets.size() - 1; }
    std::span<const NodeId> of(size_t i) const {
        return {partners.data() + offsets[i], partners.data() + offsets[i + 1]};
    }
};

}  // namespace korvel
