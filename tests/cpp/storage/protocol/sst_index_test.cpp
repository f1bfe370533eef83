/*
 * Checks the index that groups a manifest's tables by kind and scope against answers worked out
 * with plain scans. One test draws random table lists and compares the group order and the key
 * lookups with those scans; the other pins the groups and the level layout of a small hand-made
 * list. Both build their descriptors with the same two helpers and need no store.
 */
#include "storage/protocol/sst_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace korvel {
namespace {

// The number goes into the last byte, so small integers can stand for node ids. The tests count on
// ids comparing in the same order as their numbers.
NodeId key(uint8_t v) {
    NodeId id;
    id.bytes[15] = v;
    return id;
}

SstDescriptor table(SstKind kind, std::string scope, uint32_t level, uint8_t lo, uint8_t hi) {
    SstDescriptor d;
    d.kind = kind;
    d.scope = std::move(scope);
    d.level = level;
    d.min_key = key(lo);
    d.max_key = key(hi);
    return d;
}

TEST(ManifestSstIndex, MatchesBruteForceOnRandomManifests) {
    // The fixed seed repeats the number sequence on every run, so the round named in a failure can
    // be replayed.
    std::mt19937_64 rng(7);
    const SstKind kinds[] = {SstKind::Nodes, SstKind::EdgesFwd};
    // The scopes differ in case alone, so an index that folded case would merge two groups and
    // fail.
    const char* scopes[] = {"Person", "person"};
    for (int round = 0; round < 200; ++round) {
        std::vector<SstDescriptor> ssts;
        size_t n = rng() % 30;
        for (size_t i = 0; i < n; ++i) {
            uint8_t a = rng() % 50, b = rng() % 50;
            // About one draw in six skips the swap, so some ranges stay inverted. A table with min
            // 40 and max 10 must still be listed in its group, yet no key may find it.
            if (rng() % 6 != 0 && a > b) std::swap(a, b);
            ssts.push_back(table(kinds[rng() % 2], scopes[rng() % 2],
                                 static_cast<uint32_t>(rng() % 4), a, b));
        }
        auto index = ManifestSstIndex::build(ssts);
        std::vector<size_t> node_tables;
        for (size_t p = 0; p < ssts.size(); ++p) {
            if (ssts[p].kind == SstKind::Nodes) node_tables.push_back(p);
        }
        ASSERT_EQ(index->table_count(), ssts.size());
        ASSERT_EQ(index->node_positions(), node_tables);
        for (SstKind kind : kinds) {
            for (const char* scope : scopes) {
                std::vector<uint64_t> members;
                for (uint64_t p = 0; p < ssts.size(); ++p) {
                    if (ssts[p].kind == kind && ssts[p].scope == scope) members.push_back(p);
                }
                const ScopeIndex* group = index->find(kind, scope);
                // A kind and scope without tables must give null, not an empty group.
                ASSERT_EQ(group == nullptr, members.empty());
                if (!group) continue;
                // Every table in exactly one group, ordered by min, max, level, position.
                auto order = [&](uint64_t a, uint64_t b) {
                    // The position comes last as a tie-breaker. Without it, tables with equal
                    // range and level could end up in either order and the comparison below would
                    // be unstable.
                    const auto &x = ssts[a], &y = ssts[b];
                    return std::tie(x.min_key, x.max_key, x.level, a) <
                           std::tie(y.min_key, y.max_key, y.level, b);
                };
                std::sort(members.begin(), members.end(), order);
                ASSERT_EQ(group->positions, members);
                // Table bounds lie between 0 and 49, so probes 50 and 51 are above every range and
                // must find nothing.
                for (int k = 0; k < 52; ++k) {
                    NodeId probe = key(static_cast<uint8_t>(k));
                    std::vector<uint64_t> want;
                    for (uint64_t p : members) {
                        if (ssts[p].min_key <= probe && probe <= ssts[p].max_key) want.push_back(p);
                    }
                    std::vector<uint64_t> got;
                    group->collect(probe, got);
                    // Level 0 first, then the deeper levels in ascending order.
                    for (size_t i = 1; i < got.size(); ++i) {
                        ASSERT_LE(ssts[got[i - 1]].level, ssts[got[i]].level);
                    }
                    // Sorting discards the order within a level, which is left open, while a
                    // missing or doubled position still shows. It has to follow the level check
                    // above.
                    std::sort(got.begin(), got.end());
                    std::sort(want.begin(), want.end());
                    ASSERT_EQ(got, want) << "round " << round << " key " << k;
                }
            }
        }
    }
}

TEST(ManifestSstIndex, GroupsAndLevels) {
    EXPECT_EQ(ManifestSstIndex::build({})->group_count(), 0u);
    std::vector<SstDescriptor> ssts = {
        table(SstKind::Nodes, "A", 1, 1, 5), table(SstKind::Nodes, "A", 1, 5, 9),
        table(SstKind::Nodes, "A", 2, 1, 4), table(SstKind::Nodes, "A", 2, 5, 9),
        table(SstKind::EdgesFwd, "A", 0, 1, 9), table(SstKind::Nodes, "B", 3, 1, 9),
    };
    auto index = ManifestSstIndex::build(ssts);
    // The groups are Nodes in A with four tables, EdgesFwd in A and Nodes in B.
    EXPECT_EQ(index->group_count(), 3u);
    const ScopeIndex* a = index->find(SstKind::Nodes, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->l0, nullptr);  // no level-0 tables
    ASSERT_EQ(a->levels.size(), 2u);
    EXPECT_EQ(a->levels[0].level, 1u);
    // Key 5 lies in both tables of level 1, whereas on level 2 no key lies in more than one.
    EXPECT_TRUE(a->levels[0].is_tree);   // [1,5] and [5,9] touch
    EXPECT_FALSE(a->levels[1].is_tree);  // [1,4] and [5,9] do not
    EXPECT_NE(index->find(SstKind::EdgesFwd, "A")->l0, nullptr);
    EXPECT_EQ(index->find(SstKind::EdgesInv, "A"), nullptr);
    EXPECT_EQ(index->find(SstKind::Nodes, "a"), nullptr);
}

}  // namespace
}  // namespace korvel
