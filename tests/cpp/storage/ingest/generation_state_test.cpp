/*
 * Checks that node counts are served only when they are consistent and belong to the current
 * generation. Installing a set replaces the whole cache or leaves it empty, and a generation state
 * refuses inserts tagged with an earlier generation. The second test is one sequence, so each step
 * depends on the generation the previous one left.
 */
#include "storage/ingest/generation_state.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(NodeCountCacheTest, InvalidSetsEmptyTheCache) {
    struct Case {
        const char* name;
        uint64_t total;
        std::unordered_map<std::string, uint64_t> labels;
        bool installed;
    };
    const Case cases[] = {
        {"valid", 5, {{"A", 5}, {"B", 1}}, true},
        {"zero label count", 5, {{"A", 0}}, false},
        {"label above total", 2, {{"A", 3}}, false},
        {"no labels", 0, {}, true},
    };
    for (const auto& c : cases) {
        NodeCountCache cache;
        // This valid first install makes a refusal visible: after a bad set even the old total of
        // 9 must be gone.
        cache.install(9, {{"Z", 1}});
        cache.install(c.total, c.labels);
        EXPECT_EQ(cache.get(std::nullopt).has_value(), c.installed) << c.name;
        if (c.installed) {
            EXPECT_EQ(cache.get(std::nullopt), c.total) << c.name;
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
    // A past generation yields a null pointer, whereas a current generation without counts yields
    // a cache whose total is absent.
    EXPECT_EQ(state.count_cache(g0), nullptr);

    // A stale reader's insert is refused.
    state.insert_counts(g0, 100, {});
    EXPECT_EQ(state.count_cache(g1)->get(std::nullopt), 3u);

    // A node commit without carried counts starts the next generation empty.
    state.advance_without_counts();
    EXPECT_FALSE(state.count_cache(g1 + 1)->get(std::nullopt).has_value());
}

}  // namespace
}  // namespace korvel
