// The vector read through a snapshot: a generation of deltas answers as brute force does; a
// missing, changed or damaged object gives Fallback, never an error; other store failures and
// the deadline are errors; an index served by its older object is handed back.
#include <gtest/gtest.h>

#include <functional>

#include "storage/search_read/vector_search.h"
#include "storage/sst/vector/v6/v6_decode.h"
#include "vector_generation_fixture.h"

namespace korvel::vector_read_test {
namespace {

using namespace search_lsm_test;
using search_lsm_read::VectorSearchOutcome;
using search_read_test::vector_node;
using search_read_test::VectorChange;
using search_read_test::VectorGeneration;
using testing::StoreOp;
using Kind = VectorSearchOutcome::Kind;
using StoreKind = ObjectStoreError::Kind;

// Three deltas: inserts, then rewrites and deletes, then a re-insert of a deleted node.
void history(VectorGeneration& g) {
    // Ten of the twelve nodes are live at the end: 2 and 5 are deleted, and 7 is deleted and then
    // inserted again. Nodes 0, 3, 6, 7 and 9 carry the flag.
    std::vector<std::vector<VectorChange>> deltas(3);
    for (uint32_t n = 0; n < 12; ++n)
        deltas[0].push_back({n, std::vector<float>{1.0f, static_cast<float>(n) / 4, 0.5f, n % 2 ? 1.0f : -1.0f}, n % 3 == 0});
    // Node 3 is rewritten to point away from the query used by the tests, and node 11 to lie close
    // to it. A read that returned an old version would therefore rank them wrongly.
    deltas[1] = {{2, std::nullopt}, {3, std::vector<float>{-1, 0, 0, 0}, true}, {7, std::nullopt}, {11, std::vector<float>{1, 0, 0, 0}, false}};
    // Node 7 now has a version in each delta: its first vector, a delete and this one. The newest
    // must win over both.
    deltas[2] = {{7, std::vector<float>{1, 0.1f, 0, 0}, true}, {5, std::nullopt}};
    g.build(deltas);
}

// Scores the fixture's live map directly, without touching any stored object. The ids go through
// vector_node, as in the build, so hits can be compared as they are.
std::vector<ann::ScoredVectorHit> brute_force(const VectorGeneration& g, std::span<const float> q, uint64_t k,
                                              std::optional<bool> flag = std::nullopt) {
    std::vector<ann::ScoredVectorHit> all;
    for (const auto& [n, l] : g.live) {
        if (flag && l.flag != *flag) continue;
        all.push_back({vector_node(n), static_cast<float>(ann::space::exact_score(ann::Metric::Cosine, l.vec, q))});
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        // Cosine ranks higher scores first, and equal scores fall back to the lower id so that the
        // order is fixed.
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    if (all.size() > k) all.resize(k);
    return all;
}

StorageResult<VectorSearchOutcome> read(const VectorGeneration& g, std::span<const float> q, uint64_t k,
                                        std::span<const NativeFilterTerm> filters = {}) {
    // The snapshot is made from the manifest as it stands at this call, so edits a test made to
    // g.m beforehand take effect.
    const Snapshot snap = g.snapshot(g.m);
    return search_lsm_read::vector_search(snap, "emb", q, filters, k, 1);
}

TEST(VectorRead, AnswersAsBruteForceOverTheNewestVersions) {
    VectorGeneration g;
    history(g);
    const std::vector<float> q = {1, 0, 0.2f, 0};
    // With ten live nodes, 1, 4 and 9 cut the list short, while 50 asks for more than there are
    // and must return all ten.
    for (uint64_t k : {1, 4, 9, 50}) {
        auto r = read(g, q, k);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->kind, Kind::Hits);
        EXPECT_EQ(r->hits, brute_force(g, q, k)) << "k " << k;
        // Counts live nodes, not stored versions: the three deltas hold 18 changes, but the total
        // is 10.
        EXPECT_EQ(r->total_points, g.live.size());
    }
    const std::vector<NativeFilterTerm> flagged = {{"flag", {Value::boolean(true)}}};
    // Five live nodes match the flag, so k = 3 still cuts the filtered list.
    auto f = read(g, q, 3, flagged);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->hits, brute_force(g, q, 3, true));
    // The segments are built with flag as their only complete property. A filter on tag cannot be
    // answered from them, and the read must say so instead of returning no hits.
    const std::vector<NativeFilterTerm> unlisted = {{"tag", {Value::str("x")}}};
    EXPECT_EQ(read(g, q, 3, unlisted)->kind, Kind::FilterNotNative);
}

TEST(VectorRead, MissingChangedOrDamagedObjectsFallBack) {
    struct Case {
        std::string name;
        std::function<void(VectorGeneration&)> change;
    };
    // Segment ids start at 0x40, which is 64, so s64 and s65 pick out the first and second deltas.
    // Changes to the store leave the manifest as it was, and the cases that edit the manifest or
    // its state leave the stored bytes alone.
    const std::vector<Case> cases = {
        {"barrier deleted", [](VectorGeneration& g) { g.remove("sst/level0/e.slb"); }},
        {"one barrier byte flipped", [](VectorGeneration& g) { g.flip("sst/level0/e.slb", g.written.at("sst/level0/e.slb").size() - 25); }},
        {"segment deleted", [](VectorGeneration& g) { g.remove(g.segment_descriptor(1).path); }},
        {"segment replaced by a longer object",
         [](VectorGeneration& g) { g.put(g.segment_descriptor(1).path, g.written.at(g.segment_descriptor(1).path) + "x"); }},
        {"one footer byte flipped",
         [](VectorGeneration& g) {
             const std::string& path = g.segment_descriptor(2).path;
             // The position is counted back from the end of the bytes last written, so it stays
             // near the end when the object's length changes.
             g.flip(path, g.written.at(path).size() - 30);
         }},
        {"one page byte flipped",
         [](VectorGeneration& g) {
             const std::string& path = g.segment_descriptor(0).path;
             BytesSource source{SharedBytes(g.written.at(path))};
             // The intact bytes are opened from memory first, because only the footer tells where
             // the first page lies. The flip then lands three bytes into that page.
             auto opened = vector::v6::open_segment(source, g.state(), g.state().segments[0], VectorGeneration::index());
             // A failed assertion leaves only this lambda. The object would then stay undamaged
             // and the Fallback check in the loop would fail as well.
             ASSERT_TRUE(opened.ok());
             g.flip(path, opened->footer.pages.at(0).block.offset + 3);
         }},
        {"version table damaged", [](VectorGeneration& g) { g.flip(g.segment_descriptor(1).path, 8 + 40); }},
        {"segment HEAD not found", [](VectorGeneration& g) { g.faulty->fail(StoreOp::Head, "s65", StoreKind::NotFound); }},
        {"segment range precondition failed",
         [](VectorGeneration& g) { g.faulty->fail(StoreOp::GetRange, "s64", StoreKind::Precondition); }},
        {"segment listed under another index", [](VectorGeneration& g) { g.segment_descriptor(0).scope = "docs"; }},
        {"state no longer matches its barrier", [](VectorGeneration& g) { g.state().equal_lsn_conflict_count = 1; }},
        {"no state, no descriptor",
         [](VectorGeneration& g) {
             // With both the state and the vector objects gone the answer is Fallback. The next
             // test keeps one object and expects NoSearchLsmState instead.
             g.m.search_lsm.clear();
             std::erase_if(g.m.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::VectorGraph; });
         }},
    };
    const std::vector<float> q = {1, 0, 0.2f, 0};
    for (const Case& c : cases) {
        // Each case gets its own generation, since the change damages the store or manifest in
        // place. The change comes after history, whose build validates the manifest and would
        // throw on a bad one.
        VectorGeneration g;
        history(g);
        c.change(g);
        auto r = read(g, q, 4);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->kind, Kind::Fallback) << c.name;
    }
}

TEST(VectorRead, OtherFailuresAreErrorsAndLegacyObjectsAreHandedBack) {
    const std::vector<float> q = {1, 0, 0.2f, 0};
    {
        VectorGeneration g;
        history(g);
        // A missing object or failed precondition says that the object is gone or changed, which
        // gives Fallback. A generic failure says nothing about the object, so it must reach the
        // caller as an error.
        g.faulty->fail(StoreOp::GetRange, "s65", StoreKind::Generic);
        auto r = read(g, q, 4);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_store(StoreKind::Generic)) << r.error().message();
    }
    {
        VectorGeneration g;
        history(g);
        // The barrier is the object whose path ends in .slb, so this covers the same rule for the
        // barrier as the block above does for a segment.
        g.faulty->fail(StoreOp::Head, ".slb", StoreKind::Generic);
        EXPECT_FALSE(read(g, q, 4).ok());
    }
    {
        VectorGeneration g;
        history(g);
        // The read helper makes its own snapshot, so this block builds one by hand to attach an
        // expired deadline to it.
        Snapshot snap = g.snapshot(g.m);
        ReadContext ctx;
        ctx.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
        snap.set_read_context(ctx);
        auto r = search_lsm_read::vector_search(snap, "emb", q, {}, 4, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<storage_error::Timeout>()) << r.error().message();
    }
    {
        // No state and one older index object of the name.
        VectorGeneration g;
        history(g);
        g.m.search_lsm.clear();
        // Keeps only the first delta's descriptor, leaving the manifest with one vector object of
        // this index and no state that refers to it.
        std::erase_if(g.m.ssts, [](const SstDescriptor& d) {
            return d.kind == SstKind::VectorGraph && d.id != id_of(0x40);
        });
        EXPECT_EQ(read(g, q, 4)->kind, Kind::NoSearchLsmState);
    }
}

}  // namespace
}  // namespace korvel::vector_read_test
