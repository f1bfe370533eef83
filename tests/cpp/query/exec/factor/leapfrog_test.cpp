// Leapfrog seeks against std::lower_bound, intersections against std::set_intersection and the
// multi-list merge against std::set_union, over random sorted lists.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "query/exec/factor/leapfrog.h"
#include "soak.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::leapfrog {
namespace {

using korvel::testing::node_n;

// Draws up to max_len values below universe. The set drops repeats, so the list may be shorter
// than the drawn length, and it is empty when that length is 0. The final sort puts the ids in
// NodeId's own order, which the standard algorithms need, without assuming that node_n keeps
// numeric order.
std::vector<NodeId> random_list(std::mt19937_64& rng, size_t max_len, uint64_t universe) {
    std::set<uint64_t> picked;
    const size_t len = rng() % (max_len + 1);
    for (size_t i = 0; i < len; ++i) picked.insert(rng() % universe);
    std::vector<NodeId> out;
    for (uint64_t v : picked) out.push_back(node_n(v));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Leapfrog, SeekLandsWhereLowerBoundDoes) {
    const uint64_t seed = korvel::testing::soak_seed(46);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < korvel::testing::soak_rounds(20000, 2000); ++round) {
        const std::vector<NodeId> keys = random_list(rng, 200, 400);
        // The modulus is size + 1, so the start may also be one past the last key, which is a
        // cursor already at its end.
        LeapfrogCursor c{keys, keys.empty() ? 0 : rng() % (keys.size() + 1)};
        const size_t start = c.pos;
        // Targets run up to 419 while keys stay below 400, so some rounds seek past every key.
        const NodeId target = node_n(rng() % 420);
        seek(c, target);
        // Never backwards; otherwise the first key not below the target at or after the start.
        const size_t expect = static_cast<size_t>(
            std::lower_bound(keys.begin() + static_cast<ptrdiff_t>(start), keys.end(), target) - keys.begin());
        ASSERT_EQ(c.pos, std::max(start, expect)) << "start " << start << " of " << keys.size();
    }
    // A target past the last key ends the cursor; one equal to the current key keeps it.
    const std::vector<NodeId> keys{node_n(1), node_n(3), node_n(5)};
    LeapfrogCursor c{keys, 1};
    seek(c, node_n(3));
    EXPECT_EQ(c.pos, 1u);
    seek(c, node_n(9));
    EXPECT_TRUE(c.at_end());
    // A target below every key must not pull an ended cursor back to position 0.
    seek(c, node_n(0));
    EXPECT_TRUE(c.at_end());
}

TEST(Leapfrog, IntersectionsAndMergesMatchTheStandardAlgorithms) {
    const uint64_t seed = korvel::testing::soak_seed(4646);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < korvel::testing::soak_rounds(20000, 2000); ++round) {
        const size_t k = 1 + rng() % 5;
        // Dense universes make long intersections, sparse ones exercise long gallops.
        const uint64_t universe = rng() % 2 ? 40 : 5000;
        std::vector<std::vector<NodeId>> lists;
        for (size_t i = 0; i < k; ++i) lists.push_back(random_list(rng, rng() % 2 ? 30 : 300, universe));
        // Both expectations fold pairwise from list 0. With {1,3}, {3,5} and {3} they end as {3}
        // and {1,3,5}; when k is 1 both are simply the list itself.
        std::vector<NodeId> expect = lists[0];
        std::vector<NodeId> merged = lists[0];
        for (size_t i = 1; i < k; ++i) {
            std::vector<NodeId> next, both;
            std::set_intersection(expect.begin(), expect.end(), lists[i].begin(), lists[i].end(), std::back_inserter(next));
            std::set_union(merged.begin(), merged.end(), lists[i].begin(), lists[i].end(), std::back_inserter(both));
            expect = std::move(next);
            merged = std::move(both);
        }
        // The spans only view the vectors in lists, which must stay unchanged while they are in
        // use.
        std::vector<std::span<const NodeId>> spans(lists.begin(), lists.end());
        ASSERT_EQ(intersect(spans), expect) << k << " lists";
        ASSERT_EQ(merge_unique(lists), merged) << k << " lists";
    }
    // With no lists at all the result is empty, not every node.
    EXPECT_TRUE(intersect({}).empty());
}

TEST(Leapfrog, SortsCursorsStablyByCurrentKey) {
    const std::vector<NodeId> a{node_n(5)}, b{node_n(2), node_n(7)}, c{node_n(5)};
    // The current keys are 5, 7, 5 and 2, so the order becomes 2, 5, 5, 7. Lists a and c hold
    // equal keys, so only their data pointers show that the tie kept its input order.
    std::vector<LeapfrogCursor> cursors{{a, 0}, {b, 1}, {c, 0}, {b, 0}};
    sort_cursors_by_key(cursors);
    EXPECT_EQ(cursors[0].keys.data(), b.data());
    EXPECT_EQ(cursors[0].pos, 0u);
    EXPECT_EQ(cursors[1].keys.data(), a.data());
    EXPECT_EQ(cursors[2].keys.data(), c.data());
    EXPECT_EQ(cursors[3].pos, 1u);
}

}  // namespace
}  // namespace korvel::leapfrog
