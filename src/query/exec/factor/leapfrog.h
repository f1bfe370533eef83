// Leapfrog intersection of sorted, duplicate-free NodeId lists: the candidate generator of the
// multi-way join. Seeks gallop before bisecting, so skipping a long run costs the logarithm of
// the distance skipped.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/node_id.h"

namespace korvel::leapfrog {

struct LeapfrogCursor {
    std::span<const NodeId> keys;  // ascending, no repeats
    size_t pos = 0;

    bool at_end() const { return pos >= keys.size(); }
    const NodeId& key() const { return keys[pos]; }
};

// Moves the cursor to its first key not below `target` (its end when there is none); a cursor
// already there does not move.
void seek(LeapfrogCursor& cursor, const NodeId& target);

// Orders the cursors by their current keys, ascending; equal keys keep their order.
void sort_cursors_by_key(std::vector<LeapfrogCursor>& cursors);

// The keys every list holds, ascending, each once. No lists: no keys.
std::vector<NodeId> intersect(std::span<const std::span<const NodeId>> lists);

// The union of ascending, duplicate-free lists, ascending and without repeats.
std::vector<NodeId> merge_unique(std::span<const std::vector<NodeId>> lists);

}  // namespace korvel::leapfrog
