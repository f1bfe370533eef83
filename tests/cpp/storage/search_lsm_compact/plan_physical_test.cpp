/*
 * Builds manifests as stacks of an optional base segment plus deltas and checks which segments get
 * picked for compaction and when the base must be rewritten. Most tests run the fixture's manifest
 * through validation_text, then call plan_physical or base_rewrite_trigger and compare the plan or
 * the exact error text. The later tests check the pieces around planning by themselves: merging of
 * event ranges, the digest over Nodes coverage, and whether a manifest still needs an index build.
 * One id generator is passed through each manifest's construction, and later steps edit copies so
 * that one property changes at a time.
 */
#include <gtest/gtest.h>

#include "stack_fixture.h"
#include "storage/search_lsm_compact/coverage_digest.h"
#include "storage/search_lsm_compact/event_ownership.h"
#include "storage/search_lsm_compact/index_build.h"
#include "storage/search_lsm_compact/plan_physical.h"

namespace korvel::search_lsm_compact {
namespace {

using namespace search_compact_test;
using search_lsm::SearchLsmCompactionPolicy;
using K = SearchCompactionKind;

// Returns a reference into m.ssts, so the manifest must outlive the result and its table list must
// not grow while the reference is held. An id without a table throws, which fails the test instead
// of comparing against a made-up descriptor.
const SstDescriptor& descriptor(const Manifest& m, const uuid::Bytes& id) {
    for (const auto& d : m.ssts)
        if (d.id == id) return d;
    throw std::logic_error("no descriptor");
}

// One row of the policy table. With a base, the base is segment 0 and the deltas follow it, so the
// state holds deltas + 1 segments; without one it holds just the deltas.
struct StackCase {
    // Passed to policy() in this order. In the DeltaRun rows c is the length of the run taken from
    // the newest end, and m is the cap that the plan reports as hard_cap.
    uint64_t c, m;
    bool base;
    int deltas;
    std::optional<SearchCompactionKind> kind;  // none: no plan
    // Index of the oldest selected segment; the selection runs from there to the newest. It is not
    // read when kind is empty.
    uint64_t first_segment;
};

TEST(PlanPhysical, StackTablesOfEachPolicy) {
    // For DeltaRun the first segment is the segment count minus c: c 6 with a base and 7 deltas
    // gives 8 - 6 = 2, so the oldest delta stays out of the run. With c 6, m 6, a base and 5
    // deltas there are too few deltas for a run, yet the 6 segments already reach the cap, so the
    // whole stack is rewritten as BasePrefix.
    const StackCase cases[] = {
        {6, 8, true, 5, std::nullopt, 0}, {6, 8, true, 6, K::DeltaRun, 1},  {6, 8, true, 7, K::DeltaRun, 2},
        {2, 3, true, 2, K::DeltaRun, 1},  {2, 3, true, 1, std::nullopt, 0}, {2, 3, false, 3, K::DeltaRun, 1},
        {6, 6, false, 6, K::DeltaRun, 0}, {6, 6, true, 5, K::BasePrefix, 0},
        // Over the cap even after one run (9 - 2 + 1 >= 8), and one run enough (8 - 2 + 1 < 8).
        {2, 8, true, 8, K::BasePrefix, 0}, {2, 8, true, 7, K::DeltaRun, 6}, {6, 8, true, 8, K::DeltaRun, 3},
    };
    for (const auto& k : cases) {
        for (const auto kind : {SearchIndexKind::Text, SearchIndexKind::Vector}) {
            // A fresh generator and manifest per row and kind, so both index kinds must give the
            // same selection from the same counts.
            Ids ids;
            // A large live base keeps the staleness rule quiet.
            const Manifest m = stack(kind, k.base ? 1000 : -1, k.deltas, ids);
            ASSERT_EQ(validation_text(m), "");
            SCOPED_TRACE("C " + std::to_string(k.c) + " M " + std::to_string(k.m) + " base " +
                         std::to_string(k.base) + " deltas " + std::to_string(k.deltas));
            auto plans = plan_physical(m, policy(k.c, k.m));
            ASSERT_TRUE(plans.ok()) << plans.error().message();
            // Having nothing to do is a success with an empty list, not an error, which is why
            // ok() is asserted before this branch.
            if (!k.kind) {
                EXPECT_TRUE(plans->empty());
                continue;
            }
            ASSERT_EQ(plans->size(), 1u);
            const SearchCompactionPlan& p = (*plans)[0];
            const SearchLsmState& s = m.search_lsm[0];
            EXPECT_EQ(p.kind, *k.kind);
            EXPECT_EQ(p.first_segment, k.first_segment);
            EXPECT_EQ(p.hard_cap, k.m);
            // The plan carries a full copy of the state and a digest of its coverage, so both are
            // compared with the manifest the plan was made from.
            EXPECT_EQ(p.state, s);
            EXPECT_EQ(p.coverage_digest, *nodes_coverage_rewrite_digest(s.coverage));
            // Descriptors must follow segment order, oldest first, and reach the newest segment.
            // With 8 segments and first_segment 6, that is segments 6 and 7.
            ASSERT_EQ(p.selected_descriptors.size(), s.segments.size() - k.first_segment);
            for (size_t i = 0; i < p.selected_descriptors.size(); ++i)
                EXPECT_EQ(p.selected_descriptors[i], descriptor(m, s.segments[k.first_segment + i].sst_id));
            // One event per segment, contiguous: either selection owns one range.
            const uint64_t from = p.kind == K::BasePrefix ? 0 : k.first_segment;
            EXPECT_EQ(p.owned_ranges, (std::vector<SearchEventRange>{{from, s.next_event_seq}}));
        }
    }
}

TEST(PlanPhysical, BaseRewriteTriggers) {
    Ids ids;
    // Only a base: nothing, even forced, until the state has proven-empty events.
    Manifest only_base = stack(SearchIndexKind::Text, 10, 0, ids);
    SearchLsmCompactionPolicy forced = policy(6, 8);
    forced.force_base_compaction = true;
    EXPECT_TRUE(plan_physical(only_base, forced)->empty());
    // Adds an event with no segment behind it. The base owns event 0 and this one is event 1, so
    // the forced plan below owns {0, 2} although it selects a single segment.
    append_empty(only_base, SearchIndexKind::Text, ids);
    ASSERT_EQ(validation_text(only_base), "");
    // Proven-empty events alone do not start a rewrite; the force flag is still needed.
    EXPECT_TRUE(plan_physical(only_base, policy(6, 8))->empty());
    auto plans = plan_physical(only_base, forced);
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ((*plans)[0].kind, K::BasePrefix);
    EXPECT_EQ((*plans)[0].owned_ranges, (std::vector<SearchEventRange>{{0, 2}}));

    // A shadow-only delta forces a base rewrite whatever the counts.
    Manifest shadow = stack(SearchIndexKind::Vector, 1000, 1, ids);
    shadow.search_lsm[0].segments[1].payload = SearchPayloadMode::ShadowOnly;
    EXPECT_EQ((*plan_physical(shadow, policy(6, 8)))[0].kind, K::BasePrefix);

    // Two deltas of 4096 bytes: a threshold of 8192 triggers (>=), 8193 does not.
    Manifest bytes = stack(SearchIndexKind::Text, 1000, 2, ids);
    std::vector<SstDescriptor> ds;
    // base_rewrite_trigger takes descriptors in a separate list, so they are collected in segment
    // order to keep index i of both lists on the same segment.
    for (const auto& seg : bytes.search_lsm[0].segments) ds.push_back(descriptor(bytes, seg.sst_id));
    for (const auto& [threshold, want] : std::vector<std::pair<uint64_t, bool>>{{8192, true}, {8193, false}}) {
        SearchLsmCompactionPolicy p = policy(6, 8);
        p.base_compact_bytes = threshold;
        EXPECT_EQ(*base_rewrite_trigger(bytes.search_lsm[0], ds, p), want) << threshold;
        // With 2 deltas and 3 segments neither count limit is reached, so whether a plan exists
        // follows the byte trigger alone.
        EXPECT_EQ(plan_physical(bytes, p)->size(), want ? 1u : 0u);
    }
}

TEST(PlanPhysical, StalenessAtEqualityAndLiveCount) {
    Ids ids;
    // Base of 10 documents, deltas -4 and +1: live 7. Delta mutations: (4+1 live, 1 suppress)
    // and (1+1, 1): 9.
    Manifest m = stack(SearchIndexKind::Text, 10, 0, ids);
    append_segment(m, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, -4);
    append_segment(m, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 1);
    ASSERT_EQ(validation_text(m), "");
    const SearchLsmState& s = m.search_lsm[0];
    std::vector<SstDescriptor> ds;
    for (const auto& seg : s.segments) ds.push_back(descriptor(m, seg.sst_id));
    // The edited states from here on go straight to base_rewrite_trigger, so each check sees the
    // arithmetic itself rather than plan_physical's check of the manifest.
    SearchLsmCompactionPolicy p = policy(6, 8);
    // 100 * 9 >= pct * 7: 128 triggers (896), 129 does not (903).
    for (const auto& [pct, want] : std::vector<std::pair<uint64_t, bool>>{{128, true}, {129, false}}) {
        p.base_stale_percent = pct;
        EXPECT_EQ(*base_rewrite_trigger(s, ds, p), want) << pct;
    }
    // Exactly at equality, 100 * 9 == 900 * max(0, 1): a live count of 0 counts as 1 ...
    SearchLsmState zero = s;
    // The middle delta keeps its -4, so the live count runs 4 - 4 + 0 = 0 while the mutation total
    // stays 9.
    zero.segments[0].stats = stats_of(SearchIndexKind::Text, SearchSegmentRole::Base, 4);
    zero.segments[2].stats = stats_of(SearchIndexKind::Text, SearchSegmentRole::Delta, 0);
    p.base_stale_percent = 900;
    EXPECT_TRUE(*base_rewrite_trigger(zero, ds, p));
    p.base_stale_percent = 901;
    EXPECT_FALSE(*base_rewrite_trigger(zero, ds, p));
    // ... and deltas without mutations never trigger by staleness.
    SearchLsmState none = s;
    // Starts at 1 because just the deltas' mutations are being cleared. Without the zero check, a
    // rewrite would still not be due here, since 0 is less than 1 * 7.
    for (size_t i = 1; i < none.segments.size(); ++i) none.segments[i].mutation_count = 0;
    p.base_stale_percent = 1;
    EXPECT_FALSE(*base_rewrite_trigger(none, ds, p));

    // A delta larger than the running count, unknown statistics, overflowing byte sums.
    SearchLsmState negative = s;
    // The running count goes 10, 6, then 6 - 11 = -5. This must be an error, because clamping it
    // to 1 would hide inconsistent statistics.
    negative.segments[2].stats = stats_of(SearchIndexKind::Text, SearchSegmentRole::Delta, -11);
    EXPECT_EQ(error_of(base_rewrite_trigger(negative, ds, p)),
              "invariant violation: Search-LSM live statistics become negative");
    SearchLsmState unknown = s;
    unknown.segments[1].stats = SearchSegmentStats{};
    EXPECT_EQ(error_of(base_rewrite_trigger(unknown, ds, p)),
              "invariant violation: active Search-LSM segment has unknown statistics");
    std::vector<SstDescriptor> huge = ds;
    // The other delta's bytes push the sum past 64 bits. A wrapped sum would look small and
    // silently miss the threshold.
    huge[1].size_bytes = UINT64_MAX;
    EXPECT_EQ(error_of(base_rewrite_trigger(s, huge, p)), "invariant violation: Search-LSM delta byte count overflows");
    SearchLsmState many = s;
    many.segments[1].mutation_count = UINT64_MAX;
    EXPECT_EQ(error_of(base_rewrite_trigger(many, ds, p)),
              "invariant violation: Search-LSM delta mutation count overflows");
    // 128-bit products: huge counts compare without wrapping.
    SearchLsmState big = s;
    // Mutations become 2^63 + 2 and the live count 2^60 - 4, a ratio of just over 800 percent. So
    // 800 triggers and 900 does not, while 100 * 2^63 alone is already too large for 64 bits.
    big.segments[1].mutation_count = UINT64_MAX / 2;
    big.segments[0].stats = SearchSegmentStats::text(SearchStatValue::of_absolute(UINT64_MAX / 16),
                                                     SearchStatValue::of_absolute(0), 0);
    p.base_stale_percent = 800;
    EXPECT_TRUE(*base_rewrite_trigger(big, ds, p));
    p.base_stale_percent = 900;
    EXPECT_FALSE(*base_rewrite_trigger(big, ds, p));
}

TEST(PlanPhysical, PolicyAndStateFailures) {
    Ids ids;
    // A base and six deltas would give a DeltaRun under policy(6, 8), so the refusals and empty
    // results below come from the edited policy or state, not from a lack of work.
    const Manifest m = stack(SearchIndexKind::Text, 10, 6, ids);
    // In turn: a run length of 1, a run length above the cap, a cap of 33, and a cap below the
    // smallest run length. All share one message, as does the zero byte threshold below.
    for (const auto& bad : {policy(1, 8), policy(9, 8), policy(2, 33), policy(2, 1)}) {
        EXPECT_EQ(error_of(plan_physical(m, bad)),
                  "precondition failed: Search-LSM compaction policy has invalid segment bounds");
    }
    SearchLsmCompactionPolicy zero_bytes = policy(6, 8);
    zero_bytes.base_compact_bytes = 0;
    EXPECT_EQ(error_of(plan_physical(m, zero_bytes)),
              "precondition failed: Search-LSM compaction policy has invalid segment bounds");

    Manifest invalid = m;
    invalid.search_lsm[0].generation_id = uuid::Bytes{};
    // The planner's error must include the validator's own text, so the expected string is built
    // from it instead of being spelled out.
    EXPECT_EQ(error_of(plan_physical(invalid, policy(6, 8))),
              "precondition failed: cannot plan physical Search-LSM compaction from invalid state: " +
                  validation_text(invalid));

    // Building states and active states without segments are never planned.
    Manifest building = m;
    building.search_lsm[0].status = SearchLsmStatus::Building;
    EXPECT_TRUE(plan_physical(building, policy(6, 8))->empty());
    Manifest bare = catalog_manifest();
    add_state(bare, SearchIndexKind::Text, ids);
    ASSERT_EQ(validation_text(bare), "");
    // Uses a run length and cap of 2, so even very low limits produce nothing when there are no
    // segments.
    EXPECT_TRUE(plan_physical(bare, policy(2, 2))->empty());
}

TEST(PlanPhysical, VectorPlansComeBeforeTextThenByName) {
    Ids ids;
    Manifest m = catalog_manifest();
    // The names are chosen so that sorting by name alone would put text first, and the text state
    // is also added first. Vector coming out first therefore shows that kind outranks both name
    // and insertion order.
    m.text_indexes[0].name = "b";
    m.vector_indexes[0].name = "z";
    for (const auto kind : {SearchIndexKind::Text, SearchIndexKind::Vector})
        add_state(m, kind, ids, kind == SearchIndexKind::Text ? "b" : "z");
    // Two deltas each (no Nodes tables).
    for (const auto kind : {SearchIndexKind::Text, SearchIndexKind::Vector}) {
        for (int i = 0; i < 2; ++i) {
            // This reference points into m.search_lsm. It stays valid through the loop body
            // because only s.segments and m.ssts grow there.
            SearchLsmState& s = state_of(m, kind);
            const uint64_t at = s.next_event_seq;
            // The LSN bounds follow the event number, 1 to 5 for event 0 and 11 to 15 for event 1,
            // so the two tables of an index do not overlap.
            SstDescriptor d = index_sst(0, search_lsm::index_sst_kind(kind), s.index_name, 10 * at + 1, 10 * at + 5);
            d.id = ids();
            SearchSegmentRef seg;
            seg.sst_id = d.id;
            seg.format = kind == SearchIndexKind::Text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6;
            seg.event_ranges = {{at, at + 1}};
            // The segment's LSN bounds are copied from its table so that the two records agree.
            seg.min_lsn = d.min_lsn;
            seg.max_lsn = d.max_lsn;
            seg.stats = stats_of(kind, SearchSegmentRole::Delta, 0);
            s.segments.push_back(seg);
            s.next_event_seq = at + 1;
            m.ssts.push_back(d);
        }
    }
    ASSERT_EQ(validation_text(m), "");
    // A run length of 2 makes the two deltas of each index just enough for one plan per index.
    auto plans = plan_physical(m, policy(2, 8));
    ASSERT_TRUE(plans.ok()) << plans.error().message();
    ASSERT_EQ(plans->size(), 2u);
    EXPECT_EQ((*plans)[0].state.index_name, "z");
    EXPECT_EQ((*plans)[1].state.index_name, "b");
}

TEST(EventOwnership, MergesTouchingAndOverlappingRanges) {
    auto own = [](std::vector<SearchEventRange> r) { return rebased_event_ownership(std::move(r)); };
    // Input order does not matter. {0, 5} and {5, 9} touch at 5 and become {0, 9}, while the gap
    // from 9 to 12 keeps {12, 14} separate.
    EXPECT_EQ(*own({{12, 14}, {0, 5}, {5, 9}}), (std::vector<SearchEventRange>{{0, 9}, {12, 14}}));
    // The contained range ends at 4, so a merge must keep the larger end, 6, rather than the end
    // of the last range seen.
    EXPECT_EQ(*own({{0, 6}, {3, 4}}), (std::vector<SearchEventRange>{{0, 6}}));
    // No ranges at all, an empty range, and a reversed range next to a valid one: a single bad
    // range rejects the whole list.
    for (const auto& bad : std::vector<std::vector<SearchEventRange>>{{}, {{7, 7}}, {{0, 3}, {5, 4}}})
        EXPECT_EQ(error_of(own(bad)), "invariant violation: Search-LSM compaction prefix has no valid event ownership");
    SearchSegmentRef seg;
    seg.event_ranges = {{0, 10}};
    const std::vector<SearchSegmentRef> segs = {seg};
    const std::vector<SearchEventRange> empty = {{10, 12}};
    // A prefix also owns the proven-empty events passed beside its segments, here joined at 10.
    // The suffix form below takes segments only and stops at 10.
    EXPECT_EQ(*prefix_event_ownership(segs, empty), (std::vector<SearchEventRange>{{0, 12}}));
    EXPECT_EQ(*suffix_event_ownership(segs), (std::vector<SearchEventRange>{{0, 10}}));
}

TEST(CoverageDigest, OrderIndependentNonZeroAndChecked) {
    Ids ids;
    Manifest m = stack(SearchIndexKind::Text, 10, 3, ids);
    append_empty(m, SearchIndexKind::Text, ids);
    std::vector<SearchCoverage> cov = m.search_lsm[0].coverage;
    // Adds a second entry with the same event ranges but another table id and a logical rewrite,
    // so the digest input mixes dispositions.
    cov.push_back(cov[0]);
    cov.back().node_sst_id = ids();
    cov.back().disposition = CoverageDisposition::logical_rewrite(77);
    const uint64_t d = *nodes_coverage_rewrite_digest(cov);
    EXPECT_NE(d, 0u);
    std::vector<SearchCoverage> reversed(cov.rbegin(), cov.rend());
    EXPECT_EQ(*nodes_coverage_rewrite_digest(reversed), d);
    std::vector<SearchCoverage> changed = cov;
    // Moving one range end by a single event must already change the digest.
    changed[1].event_ranges[0].end += 1;
    EXPECT_NE(*nodes_coverage_rewrite_digest(changed), d);
    // Having no coverage is valid input and still gives a nonzero digest, so zero is never the
    // answer for an empty list.
    EXPECT_NE(*nodes_coverage_rewrite_digest({}), 0u);

    // One way to break a coverage entry, with the error expected for it. The message leaves out
    // the common prefix, which the loop adds.
    struct Bad {
        std::function<void(SearchCoverage&)> mutate;
        std::string message;
    };
    const Bad bad[] = {
        {[](SearchCoverage& c) { c.event_ranges = {{5, 5}}; }, "Nodes rewrite input coverage contains an invalid event range"},
        {[](SearchCoverage& c) { c.disposition = {}; }, "Nodes rewrite input has unknown coverage disposition"},
        {[](SearchCoverage& c) { c.disposition = CoverageDisposition::proven_empty(0, 5); },
         "Nodes rewrite input has invalid ProvenEmpty coverage"},
        {[](SearchCoverage& c) { c.disposition = CoverageDisposition::proven_empty(1, 0); },
         "Nodes rewrite input has invalid ProvenEmpty coverage"},
        {[](SearchCoverage& c) { c.disposition = CoverageDisposition::logical_rewrite(0); },
         "Nodes rewrite input has a zero coverage digest"},
    };
    for (const auto& b : bad) {
        std::vector<SearchCoverage> broken = cov;
        // Breaks an entry in the middle of a fresh copy, so validation has to look beyond the
        // first entry and earlier cases leave nothing behind.
        b.mutate(broken[2]);
        EXPECT_EQ(error_of(nodes_coverage_rewrite_digest(broken)), "invariant violation: " + b.message);
    }
}

TEST(NeedsIndexBuild, AnswersPerDeclaredIndex) {
    Ids ids;
    // Both indexes with one active state each: no build.
    Manifest both = stack(SearchIndexKind::Text, 10, 1, ids);
    // Added second, so the text state is search_lsm[0] and the vector state is search_lsm[1] in
    // the edits below.
    add_state(both, SearchIndexKind::Vector, ids);
    append_segment(both, SearchIndexKind::Vector, ids, SearchSegmentRole::Delta, 1, 2, false);
    // The vector delta owns events the Nodes tables name for the text state: give the vector
    // state its own coverage of those tables.
    both.search_lsm[1].coverage = both.search_lsm[0].coverage;
    ASSERT_EQ(validation_text(both), "");
    EXPECT_FALSE(needs_index_build(both));

    // A Building state, an invalid manifest, two states of one index.
    Manifest building = both;
    building.search_lsm[1].status = SearchLsmStatus::Building;
    EXPECT_TRUE(needs_index_build(building));
    Manifest invalid = both;
    invalid.search_lsm[0].generation_id = uuid::Bytes{};
    // A manifest that fails validation answers true instead of reporting an error, since this
    // function returns a plain yes or no.
    EXPECT_TRUE(needs_index_build(invalid));
    Manifest twice = both;
    twice.search_lsm.push_back(twice.search_lsm[1]);
    EXPECT_TRUE(needs_index_build(twice));

    // No state for the vector index: a build record of its signature reaching the newest Nodes
    // LSN covers it; an older record, another signature or none does not.
    Manifest stateless = stack(SearchIndexKind::Text, 10, 1, ids);
    uint64_t newest = 0;
    // Index tables are in the same list, so their LSNs are filtered out; a build record is
    // measured against Nodes data.
    for (const auto& d : stateless.ssts)
        if (d.kind == SstKind::Nodes) newest = std::max(newest, d.max_lsn);
    // The text index has its active state, so the answer here comes from the vector index, which
    // has neither a state nor a record yet.
    EXPECT_TRUE(needs_index_build(stateless));
    SearchIndexBuildState b;
    b.kind = SstKind::VectorGraph;
    b.name = "emb";
    // The signature is computed from this manifest's own labels and index declaration, which is
    // what makes the record match.
    b.catalog_signature = search_lsm::vector_catalog_signature(stateless.schema.labels, stateless.vector_indexes[0]);
    b.max_node_lsn = newest;
    stateless.search_index_builds = {b};
    EXPECT_FALSE(needs_index_build(stateless));
    // Reaching the newest LSN exactly was enough above; one below it is too old. Each step from
    // here restores the previous field before changing the next, so one mismatch is tested at a
    // time.
    stateless.search_index_builds[0].max_node_lsn = newest - 1;
    EXPECT_TRUE(needs_index_build(stateless));
    stateless.search_index_builds[0].max_node_lsn = newest;
    stateless.search_index_builds[0].catalog_signature = "search-lsm-v1:other";
    EXPECT_TRUE(needs_index_build(stateless));
    stateless.search_index_builds[0].catalog_signature = b.catalog_signature;
    // Name, signature and LSN all match again, so this shows that a record of the other index kind
    // does not count.
    stateless.search_index_builds[0].kind = SstKind::TextIndex;
    EXPECT_TRUE(needs_index_build(stateless));
}

}  // namespace
}  // namespace korvel::search_lsm_compact
