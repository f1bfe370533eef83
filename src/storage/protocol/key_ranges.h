// Inclusive 16-byte key ranges organized for covering lookups: a centered interval tree for
// overlapping ranges and a sorted run for disjoint ones. Used by the manifest's table index.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/node_id.h"

namespace korvel {

// One table's inclusive key range and its position in the manifest's `ssts`.
struct KeyRange {
    NodeId min_key;
    NodeId max_key;
    uint64_t position = 0;
};

// A node of a centered interval tree: every range in it contains `center`.
struct IntervalNode {
    NodeId center;
    std::vector<KeyRange> by_min;  // min asc, max asc, position asc
    std::vector<KeyRange> by_max;  // max desc, min asc, position asc
    std::unique_ptr<IntervalNode> left;   // ranges that end below the center
    std::unique_ptr<IntervalNode> right;  // ranges that start above the center

    // Builds a tree of `ranges`; ranges whose min is above their max are left out.
    static std::unique_ptr<IntervalNode> build(std::vector<KeyRange> ranges);

    // Appends, without clearing `out`, the position of every range under `root` holding `key`,
    // each once.
    static void collect_covering(const IntervalNode* root, const NodeId& key,
                                 std::vector<uint64_t>& out);
};

// The ranges of one level above 0: a sorted run of disjoint ranges, or a tree when they overlap.
struct LevelRanges {
    uint32_t level = 0;
    bool is_tree = false;
    std::vector<KeyRange> run;          // when !is_tree: ordered by min, max, position
    std::unique_ptr<IntervalNode> tree;  // when is_tree

    // Appends the position of the run's range holding `key`, or the tree's covering ranges.
    void collect(const NodeId& key, std::vector<uint64_t>& out) const;

    // Sorts the ranges; keeps them as a run unless two neighbours overlap (touching ends do).
    static LevelRanges build(uint32_t level, std::vector<KeyRange> ranges);
};

// The order the tree and the level runs keep: min, max, position ascending.
bool range_before(const KeyRange& a, const KeyRange& b);

}  // namespace korvel
