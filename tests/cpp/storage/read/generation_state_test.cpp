/*
 * Checks how node counts, a total and one count per label, are kept for the current generation.
 * Counts enter through insert_counts under the generation they were read at, and are looked up by
 * generation with count_cache. A plain advance keeps them, while a node commit either carries them
 * forward through its deltas or starts empty. Carrying is a separate, cancellable step whose
 * result takes effect when it is handed to advance_after_commit.
 */
#include "storage/read/generation_state.h"

#include <gtest/gtest.h>

#include "storage/flush/check_counter.h"

namespace korvel {
namespace {

TEST(NodeCountCacheTest, InvalidSetsEmptyTheCache) {
    struct Case {
        const char* name;
        uint64_t total;
        std::unordered_map<std::string, uint64_t> labels;
        bool installed;
    };
    // Each label is compared with the total on its own. In the valid case 5 and 1 add up to 6 over
    // a total of 5, which is fine because a node may have several labels.
    const Case cases[] = {
        {"valid", 5, {{"A", 5}, {"B", 1}}, true},
        {"zero label count", 5, {{"A", 0}}, false},
        {"label above total", 2, {{"A", 3}}, false},
        {"no labels", 0, {}, true},
    };
    for (const auto& c : cases) {
        NodeCountCache cache;
        // A good set goes in first, so a refused one must clear it and not leave the total of 9
        // being served.
        cache.install(9, {{"Z", 1}});
        cache.install(c.total, c.labels);
        EXPECT_EQ(cache.get(std::nullopt).has_value(), c.installed) << c.name;
        if (c.installed) {
            EXPECT_EQ(cache.get(std::nullopt), c.total) << c.name;
            // With a set installed, an unlisted label counts as 0 and is not unknown.
            EXPECT_EQ(cache.get(std::string("missing")), 0u) << c.name;
        }
    }
}

TEST(GenerationStateTest, InsertForOldGenerationIsDroppedAndAdvanceKeepsCounts) {
    GenerationState state;
    uint64_t g0 = state.generation();
    state.insert_counts(g0, 3, {{"A", 2}});
    ASSERT_TRUE(state.count_cache(g0));
    EXPECT_EQ(state.count_cache(g0)->get(std::string("A")), 2u);

    // A schema statement: counts of the previous generation are still served.
    state.advance();
    uint64_t g1 = state.generation();
    EXPECT_EQ(g1, g0 + 1);
    EXPECT_EQ(state.count_cache(g1)->get(std::nullopt), 3u);
    // The superseded generation gets a null cache, so a reader still on it cannot pick up newer
    // counts.
    EXPECT_EQ(state.count_cache(g0), nullptr);

    // A stale reader's insert is refused.
    state.insert_counts(g0, 100, {});
    EXPECT_EQ(state.count_cache(g1)->get(std::nullopt), 3u);

    // A node commit without carried counts starts the next generation empty.
    state.advance_after_commit(std::nullopt, std::nullopt);
    // The new generation does have a cache object; it just holds no total.
    EXPECT_FALSE(state.count_cache(g1 + 1)->get(std::nullopt).has_value());
}

TEST(GenerationStateTest, CountsAreCarriedThroughNodeDeltas) {
    using Labels = std::set<std::string>;
    struct Case {
        const char* name;
        // A delta holds the labels before (nullopt if the node did not exist), whether the node
        // exists after, and the labels after.
        std::vector<NodeDelta> deltas;
        std::optional<uint64_t> total;  // nullopt: no counts carried
        // A label that falls to zero leaves the map: deleting a node of A and B takes B from 1 to
        // 0, so only A 1 remains. Deltas that contradict the counts drop the whole set: deleting
        // two unlabelled nodes makes the total 1 while A stays 2.
        std::unordered_map<std::string, uint64_t> labels;
    };
    // Start: total 3, A 2, B 1.
    const Case cases[] = {
        {"delete a node of A and B", {{Labels{"A", "B"}, false, {}}}, 2, {{"A", 1}}},
        {"create a node of B", {{std::nullopt, true, Labels{"B"}}}, 4, {{"A", 2}, {"B", 2}}},
        {"relabel A to C", {{Labels{"A"}, true, Labels{"C"}}}, 3, {{"A", 1}, {"B", 1}, {"C", 1}}},
        {"delete and re-create", {{Labels{"B"}, false, {}}, {std::nullopt, true, Labels{"B"}}}, 3,
         {{"A", 2}, {"B", 1}}},
        {"decrement a missing label", {{Labels{"Z"}, false, {}}}, std::nullopt, {}},
        {"label count above total", {{Labels{}, false, {}}, {Labels{}, false, {}}}, std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        GenerationState state;
        state.insert_counts(state.generation(), 3, {{"A", 2}, {"B", 1}});
        state.advance_after_commit(std::nullopt, c.deltas);
        auto cache = state.count_cache(state.generation());
        ASSERT_TRUE(cache) << c.name;
        auto set = cache->current();
        ASSERT_EQ(set != nullptr, c.total.has_value()) << c.name;
        if (set) {
            EXPECT_EQ(set->total, *c.total) << c.name;
            EXPECT_EQ(set->labels, c.labels) << c.name;
        }
    }
}

// What a commit carries is made before its durable writes, so a large batch's counts are carried
// with a check every few thousand deltas: cut at each in turn, nothing changes and the cut is
// reported; uncut, the counts are those of the whole batch.
TEST(GenerationStateTest, CarryingCountsChecksAndACutChangesNothing) {
    constexpr uint64_t kDeltas = 20000;
    // Each delta creates one node of A, so 3 and 2 become 20003 and 20002 while B stays 1.
    std::vector<NodeDelta> deltas(kDeltas, NodeDelta{std::nullopt, true, {"A"}});
    GenerationState state;
    const uint64_t g = state.generation();
    state.insert_counts(g, 3, {{"A", 2}, {"B", 1}});
    uint64_t cancelled = 0;
    // Each round cuts one check later, until the carry gets through uncut and the loop breaks.
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 1000u) << "the carry never ends";
        CancelToken token;
        // Declared outside the block so the result outlives the counter and the cancel scope,
        // which end before it is examined.
        std::optional<StorageResult<GenerationState::Carried>> carried;
        {
            testing::CheckCounter counter(token, at);
            const query_deadline::CancelScope scope(token);
            carried.emplace(state.carry(std::nullopt, deltas));
        }
        // Holds for cut and completed rounds alike: carry computes the next counts without
        // installing them.
        EXPECT_EQ(state.generation(), g);
        if (carried->ok()) {
            ASSERT_TRUE((*carried)->counts.has_value());
            EXPECT_EQ((*carried)->counts->total, 3 + kDeltas);
            EXPECT_EQ((*carried)->counts->labels, (std::unordered_map<std::string, uint64_t>{{"A", 2 + kDeltas}, {"B", 1}}));
            state.advance_after_commit(std::move(**carried));
            EXPECT_EQ(state.count_cache(g + 1)->get(std::string("A")), 2 + kDeltas);
            break;
        }
        ASSERT_TRUE(carried->error().is<storage_error::Cancelled>()) << carried->error().message();
        ++cancelled;
        EXPECT_EQ(state.count_cache(g)->get(std::nullopt), 3u);
    }
    // 20000 / 4096 is 4 in integer division, so at least four rounds must have been cut.
    EXPECT_GE(cancelled, kDeltas / 4096);
}

}  // namespace
}  // namespace korvel
