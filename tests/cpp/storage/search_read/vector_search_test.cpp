// Vector reads across a base and its deltas, over opened segments: random histories against
// brute force over the newest versions (exact for deltas only, recall for a version 5 base),
// and the outcomes that are not hits.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "storage/search_read/vector_history.h"
#include "soak.h"

namespace korvel::search_lsm_read::testing {
namespace {

using Kind = VectorSearchOutcome::Kind;

StorageResult<VectorSearchOutcome> search(const History& h, std::span<const float> q, uint64_t k, uint64_t ef,
                                          std::span<const NativeFilterTerm> filters = {},
                                          const SearchWorkspacePool& pool = SearchWorkspacePool(1 << 26),
                                          std::optional<uint64_t> total = std::nullopt) {
    return search_opened_segments(h.segments, index_descriptor(h.dim, h.metric), total.value_or(h.live_count()), q,
                                  filters, k, ef, pool, ReadContext{});
}

// Every hit is a live node of the final state scored with its newest vector.
void expect_newest_versions(const History& h, const std::vector<ann::ScoredVectorHit>& hits, std::span<const float> q) {
    std::set<NodeId> seen;
    for (const auto& hit : hits) {
        EXPECT_TRUE(seen.insert(hit.id).second) << "duplicate " << hit.id;
        auto it = h.final_state.find(hit.id);
        ASSERT_NE(it, h.final_state.end());
        ASSERT_TRUE(it->second.vec.has_value()) << "deleted node " << hit.id << " returned";
        const float exact =
            static_cast<float>(ann::space::exact_score(static_cast<ann::Metric>(h.metric), *it->second.vec, q));
        EXPECT_EQ(hit.score, exact) << "superseded version of " << hit.id << " returned";
    }
}

TEST(VectorSearchSegments, DeltasOnlyEqualBruteForce) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("VectorSearchSegments.DeltasOnlyEqualBruteForce seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto metric = static_cast<Metric>(trial % 3);
        const uint32_t dim = 2 + static_cast<uint32_t>(rng() % 6);
        const History h = random_history(rng, dim, metric, 0, 1 + rng() % 5, 20 + rng() % 200, 10 + rng() % 120);
        const std::vector<float> q = random_vector(rng, dim);
        const uint64_t k = 1 + rng() % 40;
        const bool filtered = trial % 2 == 1;
        const std::vector<std::string> colours = {"blue", "red"};
        const std::vector<NativeFilterTerm> filters = {{"colour", {Value::str("red"), Value::str("blue")}}};

        auto r = search(h, q, k, 1, filtered ? std::span<const NativeFilterTerm>(filters) : std::span<const NativeFilterTerm>());
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->kind, Kind::Hits);
        const auto truth = h.brute_force(q, k, filtered ? &colours : nullptr);
        ASSERT_EQ(r->hits.size(), truth.size());
        for (size_t i = 0; i < truth.size(); ++i) {
            EXPECT_EQ(r->hits[i].id, truth[i].id) << i;
            EXPECT_EQ(r->hits[i].score, truth[i].score) << i;
        }
        EXPECT_EQ(r->total_points, h.live_count());
        expect_newest_versions(h, r->hits, q);
        // A complete answer holds every match.
        if (r->complete_count) {
            EXPECT_EQ(*r->complete_count, r->hits.size());
            EXPECT_EQ(h.brute_force(q, UINT64_MAX, filtered ? &colours : nullptr).size(), r->hits.size());
        }
    }
}

// Base of 2,000 isotropic Gaussian rows of dimension 16 (the hard case for a centroid tree) in
// pages of 64, 32 leaf pages, and three deltas rewriting or deleting about a quarter of them.
// ef 1,024 probes 16 leaf pages first (half the base); ef 64 (4 pages) stays near 0.5. A base
// round that loses candidates to newer versions is widened by the read.
TEST(VectorSearchSegments, BaseWithDeltasReachesRecallAt10) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("VectorSearchSegments.BaseWithDeltasReachesRecallAt10 seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    korvel::testing::TempDir dir;
    for (Metric metric : {Metric::Cosine, Metric::Dot, Metric::Euclidean}) {
        SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)));
        const History h = random_history(rng, 16, metric, 2000, 3, 2400, 200, dir.path());
        uint64_t found = 0, wanted = 0;
        for (int qi = 0; qi < 20; ++qi) {
            const std::vector<float> q = random_vector(rng, 16);
            auto r = search(h, q, 10, 1024);
            ASSERT_TRUE(r.ok()) << r.error().message();
            ASSERT_EQ(r->kind, Kind::Hits);
            ASSERT_EQ(r->hits.size(), 10u);
            expect_newest_versions(h, r->hits, q);
            std::set<NodeId> truth;
            for (const auto& t : h.brute_force(q, 10)) truth.insert(t.id);
            for (const auto& hit : r->hits) found += truth.count(hit.id);
            wanted += truth.size();
        }
        const double recall = static_cast<double>(found) / static_cast<double>(wanted);
        std::printf("recall@10 metric %d: %.3f\n", static_cast<int>(metric), recall);
        EXPECT_GE(recall, 0.9);
    }
}

TEST(VectorSearchSegments, OutcomesOtherThanHits) {
    std::mt19937_64 rng(2212711);
    const History h = random_history(rng, 4, Metric::Cosine, 0, 2, 60, 40);
    const std::vector<float> q = random_vector(rng, 4);

    // k = 0 and an empty index answer at once, complete.
    for (auto [k, total] : {std::pair<uint64_t, uint64_t>{0, 10}, {5, 0}}) {
        auto r = search(h, q, k, 1, {}, SearchWorkspacePool(1 << 26), total);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->kind, Kind::Hits);
        EXPECT_TRUE(r->hits.empty());
        EXPECT_EQ(r->complete_count, std::optional<uint64_t>(0));
    }

    // A property some segment does not list, or a value without a canonical form.
    const std::vector<NativeFilterTerm> unlisted = {{"size", {Value::str("xl")}}};
    EXPECT_EQ(search(h, q, 5, 1, unlisted)->kind, Kind::FilterNotNative);
    History partial = h;
    partial.segments[1].ref.complete_filter_properties.clear();
    const std::vector<NativeFilterTerm> colour = {{"colour", {Value::str("red")}}};
    EXPECT_EQ(search(partial, q, 5, 1, colour)->kind, Kind::FilterNotNative);
    const std::vector<NativeFilterTerm> null_value = {{"colour", {Value::null()}}};
    EXPECT_EQ(search(h, q, 5, 1, null_value)->kind, Kind::FilterNotNative);

    // More results than one per 512 bytes of the pool: Fallback. A delta round the pool cannot
    // hold: the workspace error.
    EXPECT_EQ(search(h, q, 17, 1, {}, SearchWorkspacePool(8192), 100)->kind, Kind::Fallback);
    auto refused = search(h, q, 5, 1, {}, SearchWorkspacePool(65536));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<storage_error::QueryWorkspaceExceeded>());

    // A damaged page: Fallback, not an error.
    History damaged = h;
    const auto& page = damaged.segments[0].delta->footer.pages[0];
    std::string bytes = damaged.objects[0];
    bytes[page.block.offset + 2] ^= 0x40;
    damaged.segments[0] = open_delta_bytes(bytes, damaged.segments[0].ref, 4, Metric::Cosine);
    EXPECT_EQ(search(damaged, q, 5, 1)->kind, Kind::Fallback);
}

TEST(VectorSearchSegments, NewestVersionWins) {
    // Node 1: live in the first delta, deleted in the second. Node 2: rewritten in the second.
    // Node 3: the same LSN in both deltas with different vectors.
    const uint32_t dim = 2;
    DeltaWrites first = {{vt::node(1), {5, std::vector<float>{1, 0}, "red"}},
                         {vt::node(2), {6, std::vector<float>{1, 0.1f}, "red"}},
                         {vt::node(4), {7, std::vector<float>{0, 1}, "red"}}};
    DeltaWrites second = {{vt::node(1), {8, std::nullopt, "red"}},
                          {vt::node(2), {9, std::vector<float>{-1, 0}, "red"}}};
    History h;
    h.dim = dim;
    for (const DeltaWrites* w : {&first, &second}) {
        auto b = build_delta(*w, dim, Metric::Cosine);
        h.segments.push_back(open_delta_bytes(b.bytes, b.segment, dim, Metric::Cosine));
        h.objects.push_back(b.bytes);
        for (const auto& [id, v] : *w) h.final_state[id] = v;
    }
    const std::vector<float> q = {1, 0};
    auto r = search(h, q, 3, 1);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->kind, Kind::Hits);
    ASSERT_EQ(r->hits.size(), 2u);
    EXPECT_EQ(r->hits[0].id, vt::node(4));
    EXPECT_EQ(r->hits[1].id, vt::node(2));
    EXPECT_EQ(r->hits[1].score, -1.0f);
    EXPECT_EQ(r->complete_count, std::optional<uint64_t>(2));

    DeltaWrites third = {{vt::node(3), {20, std::vector<float>{1, 1}, "red"}}};
    DeltaWrites fourth = {{vt::node(3), {20, std::vector<float>{1, 2}, "red"}}};
    for (const DeltaWrites* w : {&third, &fourth}) {
        auto b = build_delta(*w, dim, Metric::Cosine);
        h.segments.push_back(open_delta_bytes(b.bytes, b.segment, dim, Metric::Cosine));
    }
    auto conflict = search(h, q, 3, 1, {}, SearchWorkspacePool(1 << 26), 3);
    ASSERT_TRUE(conflict.ok());
    EXPECT_EQ(conflict->kind, Kind::Fallback);
}

}  // namespace
}  // namespace korvel::search_lsm_read::testing
