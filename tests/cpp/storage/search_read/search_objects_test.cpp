/*
 * Exercises the search object reads of a Snapshot: barrier verification, optional object reads,
 * finding the single base object, and judging older index objects stale. Each test shapes a
 * manifest, the stored bytes or the injected store faults, then builds a snapshot and queries it.
 * The snapshot gets its own copy of the manifest, so manifest edits have to come before it is
 * built. The recurring rule is that a missing or mismatched object is an ordinary negative answer,
 * while other store failures and a passed deadline come back as errors.
 */
#include "storage/search_read/search_objects.h"

#include <gtest/gtest.h>

#include <functional>

#include "../search_lsm/search_lsm_fixtures.h"
#include "search_read_fixture.h"
#include "storage/search_lsm/barrier_encoder.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using search_read_test::SnapshotFixture;
using testing::StoreOp;
using Kind = ObjectStoreError::Kind;

// The valid manifest with the text barrier written and listed at its true size.
struct BarrierFixture : SnapshotFixture {
    Manifest m = valid_manifest();
    std::string bytes;

    BarrierFixture() {
        // The barrier is encoded from the state as it stands here, and its length is known only
        // afterwards, so the listed size is filled in next. A later change to m.search_lsm[0]
        // leaves the stored barrier describing the earlier state.
        bytes = search_lsm::encode_barrier_object(m.search_lsm[0]).value();
        sst(m, 0x2B).size_bytes = bytes.size();
        put(sst(m, 0x2B).path, bytes);
    }
    bool verified() const {
        const Snapshot snap = snapshot(m);
        auto r = search_lsm_read::load_verified_barrier(snap, m.search_lsm[0], id_of(0x2B));
        // Separates an error from a negative answer: an error fails the test here, so a false in
        // the case table can only pass as a successful "not verified" result.
        EXPECT_TRUE(r) << r.error().message();
        return r && *r;
    }
};

TEST(SearchReadBarrier, VerifiesOnlyTheExactObject) {
    struct Case {
        std::string name;
        std::function<void(BarrierFixture&)> change;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"as written", [](BarrierFixture&) {}, true},
        {"deleted", [](BarrierFixture& f) { f.remove(sst(f.m, 0x2B).path); }, false},
        {"one byte flipped in the footer",
         [](BarrierFixture& f) {
             std::string b = f.bytes;
             // The length still equals the listed size, so a size comparison alone would not
             // reject this object.
             b[b.size() - 30] ^= 0x01;
             f.put(sst(f.m, 0x2B).path, b);
         }, false},
        {"listed one byte longer", [](BarrierFixture& f) { sst(f.m, 0x2B).size_bytes += 1; }, false},
        {"state changed since", [](BarrierFixture& f) { f.m.search_lsm[0].equal_lsn_conflict_count = 1; }, false},
        {"listed twice",
         [](BarrierFixture& f) { f.m.ssts.push_back(sst(f.m, 0x2B)); }, false},
        {"listed under another index", [](BarrierFixture& f) { sst(f.m, 0x2B).scope = "emb"; }, false},
        {"listed as another kind", [](BarrierFixture& f) { sst(f.m, 0x2B).kind = SstKind::VectorGraph; }, false},
        {"HEAD not found", [](BarrierFixture& f) { f.faulty->fail(StoreOp::Head, ".slb", Kind::NotFound); }, false},
        {"range read precondition failed",
         [](BarrierFixture& f) { f.faulty->fail(StoreOp::GetRange, ".slb", Kind::Precondition); }, false},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case keeps its edits and faults from reaching the next one.
        BarrierFixture f;
        c.change(f);
        EXPECT_EQ(f.verified(), c.verified) << c.name;
    }
}

TEST(SearchReadBarrier, OtherStoreFailuresAndTheDeadlineAreErrors) {
    {
        BarrierFixture f;
        // Unlike NotFound and Precondition in the table above, a Generic failure says nothing
        // about the object, so it must surface with its kind kept.
        f.faulty->fail(StoreOp::Head, ".slb", Kind::Generic);
        const Snapshot snap = f.snapshot(f.m);
        auto r = search_lsm_read::load_verified_barrier(snap, f.m.search_lsm[0], id_of(0x2B));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_store(Kind::Generic));
    }
    {
        BarrierFixture f;
        Snapshot snap = f.snapshot(f.m);
        ReadContext ctx;
        // The barrier is valid and no fault is set, so the deadline, already one second past, is
        // the only cause of failure.
        ctx.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
        snap.set_read_context(ctx);
        auto r = search_lsm_read::load_verified_barrier(snap, f.m.search_lsm[0], id_of(0x2B));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<storage_error::Timeout>());
    }
}

TEST(SearchReadObjects, AbsenceIsNotAnError) {
    struct Case {
        std::string name;
        std::optional<Kind> head_fault;
        std::optional<Kind> get_fault;
        bool present;
        bool exists;
        bool error;  // both calls fail
    };
    const std::vector<Case> cases = {
        {"present", {}, {}, true, true, false},
        {"absent", {}, {}, false, false, false},
        {"not found", Kind::NotFound, Kind::NotFound, true, false, false},
        {"precondition failed", Kind::Precondition, Kind::Precondition, true, false, false},
        {"store failure", Kind::Generic, Kind::Generic, true, false, true},
    };
    for (const Case& c : cases) {
        SnapshotFixture f;
        Manifest m = valid_manifest();
        if (c.present) f.put(sst(m, 0x21).path, "abc");
        // The existence check is failed through Head and the read through Get, so each path is
        // tested on its own fault. Returning nullopt lets the operation go through to the inner
        // store.
        f.faulty->rule = [&](StoreOp op, const std::string&) -> std::optional<ObjectStoreError> {
            if (op == StoreOp::Head && c.head_fault) return ObjectStoreError{*c.head_fault, "injected"};
            if (op == StoreOp::Get && c.get_fault) return ObjectStoreError{*c.get_fault, "injected"};
            return std::nullopt;
        };
        const Snapshot snap = f.snapshot(m);
        auto exists = snap.object_exists(SnapshotFixture::key(sst(m, 0x21).path));
        auto bytes = snap.read_optional_object(sst(m, 0x21));
        // Negating the result tests for an error, not for absence: an absent object gives a
        // successful result holding false or an empty optional. These are ASSERTs because the
        // values are dereferenced below.
        ASSERT_EQ(!exists, c.error) << c.name;
        ASSERT_EQ(!bytes, c.error) << c.name;
        if (c.error) continue;
        EXPECT_EQ(*exists, c.exists) << c.name;
        EXPECT_EQ(bytes->has_value(), c.exists) << c.name;
        if (c.exists) {
            EXPECT_EQ((*bytes)->view(), "abc") << c.name;
        }
    }
    SnapshotFixture f;
    Snapshot snap = f.snapshot(valid_manifest());
    ReadContext ctx;
    ctx.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
    snap.set_read_context(ctx);
    // Nothing is stored under this key, so without the passed deadline the answer would be a plain
    // false.
    auto late = snap.object_exists("root/acme/x");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "read query exceeded its deadline");
}

TEST(SearchReadObjects, ResolvesTheOneBaseObject) {
    // The text generation reduced to one adopted older base.
    auto single = [](BarrierFixture& f) {
        // Segments, descriptors and state are edited together so they agree: one segment covering
        // events 0 to 2, a base frontier of 2, and a max LSN of 20 on both the segment and its
        // descriptor.
        SearchLsmState& t = f.m.search_lsm[0];
        t.segments.resize(1);
        std::erase_if(f.m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x22); });
        t.segments[0].event_ranges = {{0, 2}};
        t.segments[0].max_lsn = 20;
        sst(f.m, 0x21).max_lsn = 20;
        t.base_frontier = 2;
        SearchSegmentRef& seg = t.segments[0];
        seg.format = SearchSegmentFormat::TextV3Base;
        seg.suppress_count = 0;
        // All rows of the table count as live mutations, which fits the suppress count of 0.
        seg.mutation_count = seg.live_payload_count = sst(f.m, 0x21).row_count;
        // Computed from the descriptor and the format, so it has to follow the edits to both.
        seg.content_xxh3 = search_lsm::legacy_base_fingerprint(sst(f.m, 0x21), seg.format, seg.complete_filter_properties);
        // Encoded last because the barrier must match the finished state; the new size and bytes
        // replace those written by the fixture's constructor.
        f.bytes = search_lsm::encode_barrier_object(t).value();
        sst(f.m, 0x2B).size_bytes = f.bytes.size();
        f.put(sst(f.m, 0x2B).path, f.bytes);
    };
    auto resolve = [](const BarrierFixture& f) {
        const Snapshot snap = f.snapshot(f.m);
        return search_lsm_read::resolve_search_base_object(snap, SearchIndexKind::Text, "docs");
    };
    {
        BarrierFixture f;
        single(f);
        auto r = resolve(f).value();
        const auto& base = std::get<search_lsm_read::LsmBaseObject>(r);
        EXPECT_EQ(base.segment, f.m.search_lsm[0].segments[0]);
        // The position indexes the manifest's own table list, so it must lead back to the
        // descriptor of the segment found.
        EXPECT_EQ(f.m.ssts[base.descriptor_position].id, id_of(0x21));
    }
    {
        BarrierFixture f;  // deltas: served by the Search-LSM reads, not here
        EXPECT_TRUE(std::holds_alternative<search_lsm_read::NoBaseObject>(resolve(f).value()));
    }
    {
        BarrierFixture f;
        single(f);
        // The state still qualifies, but without its barrier the base must not be offered, and the
        // caller gets NoBaseObject instead of an error.
        f.remove(sst(f.m, 0x2B).path);
        EXPECT_TRUE(std::holds_alternative<search_lsm_read::NoBaseObject>(resolve(f).value()));
    }
    {
        BarrierFixture f;
        single(f);
        // A store failure must not be mistaken for a missing barrier, which would give
        // NoBaseObject as above.
        f.faulty->fail(StoreOp::Get, ".slb", Kind::Generic);
        EXPECT_FALSE(resolve(f));
    }
}

// Older index objects of "old" over label Doc (id 0) up to LSN 10, keys 1..5, and a newer
// Nodes table shaped by each case.
TEST(SearchReadObjects, LegacyObjectsGoStaleWhenNewerTablesMayHoldTheLabel) {
    auto key = [](uint8_t n) {
        NodeId id;
        id.bytes[15] = n;
        return id;
    };
    struct Case {
        std::string name;
        std::function<void(Manifest&, SstDescriptor&)> newer;
        bool stale;
    };
    const std::vector<Case> cases = {
        {"older tables only", [](Manifest&, SstDescriptor& n) { n.max_lsn = 10; }, false},
        {"single-label table of the label", [](Manifest&, SstDescriptor&) {}, true},
        {"single-label table of another label", [](Manifest&, SstDescriptor& n) { n.scope = "Other"; }, false},
        {"multi-label table without a label index",
         [](Manifest&, SstDescriptor& n) { n.scope.clear(); }, true},
        {"multi-label table, zero count for the label",
         [](Manifest&, SstDescriptor& n) {
             n.scope.clear();
             n.label_index = LabelIndexDescriptor{};
             // Pairs are label id and row count: Doc (0) has no rows and Other (1) has four, so
             // the table is ruled out although its scope is empty.
             n.label_index->per_label_counts = {{0, 0}, {1, 4}};
         }, false},
        {"multi-label table holding the label",
         [](Manifest&, SstDescriptor& n) {
             n.scope.clear();
             n.label_index = LabelIndexDescriptor{};
             n.label_index->per_label_counts = {{0, 3}};
         }, true},
        {"key range meeting the older object's",
         [&](Manifest&, SstDescriptor& n) {
             n.scope = "Other";
             // The range becomes 5 to 20 and touches 1 to 5 at key 5 alone. Bounds are inclusive,
             // and the overlap makes the index stale even though the table's label is Other.
             n.min_key = key(5);
         }, true},
        {"inverted key range",
         [&](Manifest&, SstDescriptor& n) {
             n.scope = "Other";
             n.min_key = key(200);
             // A range of 200 down to 100 cannot prove that the keys lie apart, so it counts as
             // stale.
             n.max_key = key(100);
         }, true},
        {"no index definition", [](Manifest& m, SstDescriptor& n) {
             // With no definition there is no label to compare, so even a table of Other cannot be
             // ruled out.
             m.text_indexes.clear();
             n.scope = "Other";
         }, true},
    };
    for (const Case& c : cases) {
        Manifest m;
        m.label_dict = LabelDict({"Doc", "Other"});
        m.text_indexes.push_back(TextIndexDescriptor{"old", "Doc", {"body"}});
        SstDescriptor legacy = index_sst(0x41, SstKind::TextIndex, "old", 1, 10);
        legacy.min_key = key(1);
        legacy.max_key = key(5);
        m.ssts.push_back(legacy);
        SstDescriptor newer = nodes_sst(0x11, 20);
        // By default the newer table's keys, 10 to 20, lie clear of the older 1 to 5, so a case is
        // stale through its keys only if it changes them.
        newer.min_key = key(10);
        newer.max_key = key(20);
        // Runs after the defaults are set and before the table is listed, so a case can override
        // both the descriptor and the manifest.
        c.newer(m, newer);
        m.ssts.push_back(newer);
        SnapshotFixture f;
        const Snapshot snap = f.snapshot(m);
        EXPECT_EQ(search_lsm_read::legacy_search_index_is_stale(snap, "old", SstKind::TextIndex), c.stale) << c.name;
    }
    // Without older objects, stale exactly when node tables exist; a vector index then needs
    // its fallback.
    SnapshotFixture f;
    Manifest none;
    EXPECT_FALSE(search_lsm_read::vector_index_needs_fallback(f.snapshot(none), "emb"));
    // One node table with no vector object for "emb" is enough to require the fallback.
    none.ssts.push_back(nodes_sst(0x11, 5));
    EXPECT_TRUE(search_lsm_read::vector_index_needs_fallback(f.snapshot(none), "emb"));
    EXPECT_FALSE(search_lsm_read::vector_index_needs_fallback(f.snapshot(valid_manifest()), "emb"));
}

}  // namespace
}  // namespace korvel
