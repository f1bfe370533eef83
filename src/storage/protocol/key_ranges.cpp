/*
 * Finds which inclusive key ranges cover a key by narrowing each search to a sorted prefix or to a
 * single candidate. A level is sorted once, then kept as a flat run if its neighbours are disjoint
 * or turned into an interval tree if they overlap. A tree lookup follows one path from the root,
 * taking matches from each node's two differently sorted copies of the same ranges. Lookups append
 * positions and read only what the build step sorted, so neither the vectors nor their order may
 * change afterwards.
 */
#include "storage/protocol/key_ranges.h"

#include <algorithm>
#include <tuple>

namespace korvel {
namespace {

bool max_first(const KeyRange& a, const KeyRange& b) {
    // Larger max comes first, so the ranges reaching up to a key form a prefix that
    // collect_covering can cut with a binary search.
    if (a.max_key != b.max_key) return a.max_key > b.max_key;
    return std::tie(a.min_key, a.position) < std::tie(b.min_key, b.position);
}

}  // namespace

bool range_before(const KeyRange& a, const KeyRange& b) {
    return std::tie(a.min_key, a.max_key, a.position) < std::tie(b.min_key, b.max_key, b.position);
}

std::unique_ptr<IntervalNode> IntervalNode::build(std::vector<KeyRange> ranges) {
    // An inverted range would break the recursion: alone in the list, its min becomes the center,
    // its max lies below it, and it would go left forever. With min <= max, the median range
    // contains its own min and stays here, so both sides shrink.
    std::erase_if(ranges, [](const KeyRange& r) { return r.min_key > r.max_key; });
    if (ranges.empty()) return nullptr;
    std::sort(ranges.begin(), ranges.end(), range_before);
    auto node = std::make_unique<IntervalNode>();
    // The median of range starts keeps the depth logarithmic.
    node->center = ranges[ranges.size() / 2].min_key;
    std::vector<KeyRange> left, right;
    // For [1,3], [2,9], [5,6] the center is 2: the first two contain it and stay, and [5,6] goes
    // right.
    for (const auto& r : ranges) {
        if (r.max_key < node->center) {
            left.push_back(r);
        } else if (r.min_key > node->center) {
            right.push_back(r);
        } else {
            node->by_min.push_back(r);
        }
    }
    // The loop visited sorted input, so by_min is already in range_before order and only the copy
    // needs sorting.
    node->by_max = node->by_min;
    std::sort(node->by_max.begin(), node->by_max.end(), max_first);
    node->left = build(std::move(left));
    node->right = build(std::move(right));
    return node;
}

void IntervalNode::collect_covering(const IntervalNode* node, const NodeId& key,
                                        std::vector<uint64_t>& out) {
    while (node != nullptr) {
        if (key < node->center) {
            // Each range here reaches the center, which is above the key, so only its min can rule
            // it out. Ranges to the right start even later and are skipped.
            auto end = std::partition_point(node->by_min.begin(), node->by_min.end(),
                                            [&](const KeyRange& r) { return r.min_key <= key; });
            for (auto it = node->by_min.begin(); it != end; ++it) out.push_back(it->position);
            node = node->left.get();
        } else if (key > node->center) {
            auto end = std::partition_point(node->by_max.begin(), node->by_max.end(),
                                            [&](const KeyRange& r) { return r.max_key >= key; });
            for (auto it = node->by_max.begin(); it != end; ++it) out.push_back(it->position);
            node = node->right.get();
        } else {
            // Ranges on the left end below this key and those on the right start above it, so the
            // descent ends here.
            for (const auto& r : node->by_min) out.push_back(r.position);
            return;
        }
    }
}

void LevelRanges::collect(const NodeId& key, std::vector<uint64_t>& out) const {
    if (is_tree) {
        IntervalNode::collect_covering(tree.get(), key, out);
        return;
    }
    auto after = std::partition_point(run.begin(), run.end(),
                                      [&](const KeyRange& r) { return r.min_key <= key; });
    if (after == run.begin()) return;
    // In a disjoint run only the last range starting at or before the key can hold it. With [1,3],
    // [5,8] and key 4 that is [1,3], which ends too early, so nothing is added.
    const KeyRange& last = *(after - 1);
    if (last.max_key >= key) out.push_back(last.position);
}

LevelRanges LevelRanges::build(uint32_t level, std::vector<KeyRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), range_before);
    LevelRanges out;
    out.level = level;
    // Touching ends count as overlap: a key equal to both ends belongs to two tables.
    bool overlap = false;
    // Checking neighbours is enough: when each max is below the next min, no range can reach past
    // its neighbour to a later one.
    for (size_t i = 1; i < ranges.size() && !overlap; ++i) {
        overlap = ranges[i - 1].max_key >= ranges[i].min_key;
    }
    if (overlap) {
        out.is_tree = true;
        out.tree = IntervalNode::build(std::move(ranges));
    } else {
        out.run = std::move(ranges);
    }
    return out;
}

}  // namespace korvel
