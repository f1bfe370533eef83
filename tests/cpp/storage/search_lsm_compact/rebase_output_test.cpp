/*
 * Checks with hand-built stacks how a prepared compaction output is validated and then rebased
 * onto a manifest that has moved on since the plan was made. The tests share one path: build a
 * basis, take its single plan, make an output for it, change a copy of the manifest or of the
 * output, and compare the resulting state or the exact error text. "precondition failed" messages
 * stand for a manifest that moved in a way the output cannot follow, or for coverage that cannot
 * be split, while "invariant violation" messages stand for an output that contradicts itself or
 * its plan. Successful rebases are mostly also installed and run through the manifest validation.
 */
#include <gtest/gtest.h>

#include "stack_fixture.h"
#include "storage/search_lsm_compact/accept_output.h"
#include "storage/search_lsm_compact/coverage_digest.h"
#include "storage/search_lsm_compact/plan_physical.h"
#include "storage/search_lsm_compact/rebase_output.h"
#include "storage/search_lsm_compact/validate_output.h"

namespace korvel::search_lsm_compact {
namespace {

using namespace search_compact_test;
using compact::PhysicalSearchOutput;
using K = SearchCompactionKind;

// The one plan of `m`; `force` asks for a full base rewrite.
SearchCompactionPlan only_plan(const Manifest& m, uint64_t c, uint64_t cap, bool force = false) {
    // The second argument ends up as the plan's hard cap, as the cap messages below show. The
    // checks here are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns a plan.
    auto p = policy(c, cap);
    p.force_base_compaction = force;
    auto plans = plan_physical(m, p);
    EXPECT_TRUE(plans.ok()) << plans.error().message();
    EXPECT_EQ(plans->size(), 1u);
    return (*plans)[0];
}

// The rebased list should be the segments before the run, then the output, then what was appended
// meanwhile, in that order. Text and vector indexes have to behave alike.
TEST(RebasePreparedOutput, DeltaRunKeepsSegmentsAppendedMeanwhile) {
    for (const auto kind : {SearchIndexKind::Text, SearchIndexKind::Vector}) {
        Ids ids;
        // A base and 7 deltas; with C 6 the run covers segments 2 to 7.
        Manifest basis = stack(kind, 1000, 7, ids);
        // Base and deltas make 8 segments, so a run of 6 starts at 8 - 6 = 2 and leaves the base
        // and the oldest delta alone.
        const SearchCompactionPlan plan = only_plan(basis, 6, 8);
        ASSERT_EQ(plan.kind, K::DeltaRun);
        ASSERT_EQ(plan.first_segment, 2u);
        const PhysicalSearchOutput out = output_of(plan, ids, true);
        // The output is first accepted against the manifest it was planned on, so a later failure
        // can only come from the rebase or from what was appended.
        ASSERT_EQ(error_of(accept_prepared_output(basis, out)), "ok");

        // Two flushes append deltas (and a third event proves empty) before the install.
        Manifest current = basis;
        // The returned ids are kept to check the order of the result. The empty event between the
        // two appends adds no segment, but it moves the event frontier.
        const uuid::Bytes a = append_segment(current, kind, ids, SearchSegmentRole::Delta, 1);
        append_empty(current, kind, ids);
        const uuid::Bytes b = append_segment(current, kind, ids, SearchSegmentRole::Delta, 1);
        ASSERT_EQ(validation_text(current), "");
        auto rebased = rebase_prepared_output(current, out, state_of(current, kind));
        ASSERT_TRUE(rebased.ok()) << rebased.error().message();
        const SearchLsmState& s = state_of(basis, kind);
        // Segments 2 to 7 give way to the one output segment: 2 kept, 1 written and 2 appended
        // make 5.
        EXPECT_EQ(segment_ids(*rebased),
                  (std::vector<uuid::Bytes>{s.segments[0].sst_id, s.segments[1].sst_id, out.descriptor->id, a, b}));
        // Frontier and proven-empty ranges must be those of the current state. Taking them from
        // the captured state would lose the events of the two flushes and the empty one between
        // them.
        EXPECT_EQ(rebased->next_event_seq, state_of(current, kind).next_event_seq);
        EXPECT_EQ(rebased->proven_empty_event_ranges, state_of(current, kind).proven_empty_event_ranges);
        EXPECT_EQ(validation_text(installed(current, out, *rebased)), "");

        // The cap: 5 segments pass a hard cap of 5 and fail one of 4.
        PhysicalSearchOutput tight = out;
        // Only the plan inside the output changes, which shows that the rebase reads the cap from
        // there.
        tight.plan.hard_cap = 4;
        EXPECT_EQ(error_of(rebase_prepared_output(current, tight, state_of(current, kind))),
                  std::string("precondition failed: abandoning physical Search-LSM compaction: rebased generation '") +
                      index_name(kind) + "' would retain 5 segments above hard cap 4");
    }
}

// Two limits apply to the segment count after a rebase, the plan's own cap and an absolute one of
// 32.
TEST(RebasePreparedOutput, CapOfThePlanAndTheAbsoluteCap) {
    Ids ids;
    Manifest basis = stack(SearchIndexKind::Text, 1000, 7, ids);
    const PhysicalSearchOutput out = output_of(only_plan(basis, 6, 8), ids, true);
    Manifest current = basis;
    // With 2 segments kept and 1 written, 26 appended ones give 29, which is above the plan's cap
    // but still below the absolute one.
    for (int i = 0; i < 26; ++i) append_segment(current, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 1);
    EXPECT_EQ(error_of(rebase_prepared_output(current, out, state_of(current, SearchIndexKind::Text))),
              "precondition failed: abandoning physical Search-LSM compaction: rebased generation 'docs' would "
              "retain 29 segments above hard cap 8");
    // 33 segments fail whatever the plan's cap.
    for (int i = 0; i < 4; ++i) append_segment(current, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 1);
    // Raising the plan's cap to 1000 leaves only the absolute cap to fail: 2 + 1 + 30 = 33, the
    // first count above 32. The message still quotes the plan's cap.
    PhysicalSearchOutput loose = out;
    loose.plan.hard_cap = 1000;
    EXPECT_EQ(error_of(rebase_prepared_output(current, loose, state_of(current, SearchIndexKind::Text))),
              "precondition failed: abandoning physical Search-LSM compaction: rebased generation 'docs' would "
              "retain 33 segments above hard cap 1000");
}

// Each case changes one thing in a fresh copy of the basis that a flush would not change by
// appending, and the rebase must give up with the matching reason. The last part covers the
// working state, which is passed apart from the manifest.
TEST(RebasePreparedOutput, ManifestMovedOtherThanByAppending) {
    Ids ids;
    Manifest basis = stack(SearchIndexKind::Text, 1000, 7, ids);
    const PhysicalSearchOutput out = output_of(only_plan(basis, 6, 8), ids, true);
    const std::string append_only =
        "precondition failed: abandoning prepared compaction: Search-LSM generation 'docs' did not advance "
        "append-only from the captured prefix";
    // The message names the descriptor at fault, so the cases using it all change the first
    // selected one.
    const std::string selected = "precondition failed: abandoning physical Search-LSM compaction: selected descriptor " +
                                 uuid::to_string(out.plan.selected_descriptors[0].id) +
                                 " changed, disappeared, or became ambiguous";
    // `move` edits the manifest in place, and `message` is the full error text, compared exactly.
    struct Case {
        const char* name;
        std::function<void(Manifest&)> move;
        std::string message;
    };
    // The append-only cases alter the captured part of the state: a segment inside the run, the
    // signature, the generation, the frontier or a coverage entry. The size and path cases keep
    // the descriptor's id, so finding the id again is not enough, the content must be equal too.
    // The cases that add an entry a second time show that a lookup with two hits is refused just
    // like one with none.
    const Case cases[] = {
        {"state gone", [](Manifest& m) { m.search_lsm.clear(); },
         "precondition failed: abandoning physical Search-LSM compaction: generation 'docs' disappeared or became "
         "ambiguous"},
        {"state twice", [](Manifest& m) { m.search_lsm.push_back(m.search_lsm[0]); },
         "precondition failed: abandoning physical Search-LSM compaction: generation 'docs' disappeared or became "
         "ambiguous"},
        {"segment replaced", [](Manifest& m) { m.search_lsm[0].segments[3].content_xxh3 = 9; }, append_only},
        {"signature", [](Manifest& m) { m.search_lsm[0].catalog_signature += "x"; }, append_only},
        {"generation", [](Manifest& m) { m.search_lsm[0].generation_id[3] ^= 1; }, append_only},
        {"frontier back", [](Manifest& m) { m.search_lsm[0].next_event_seq -= 1; }, append_only},
        {"coverage rewritten", [](Manifest& m) { m.search_lsm[0].coverage[0].node_sst_max_lsn += 1; }, append_only},
        {"selected size", [&](Manifest& m) { sst_by_id(m, out.plan.selected_descriptors[0].id).size_bytes += 1; },
         selected},
        {"selected path", [&](Manifest& m) { sst_by_id(m, out.plan.selected_descriptors[0].id).path += "x"; },
         selected},
        {"selected gone",
         [&](Manifest& m) {
             // Only the descriptor goes and the segment list stays, so the state still counts as
             // an append-only successor and the descriptor lookup is what fails.
             std::erase_if(m.ssts, [&](const SstDescriptor& d) { return d.id == out.plan.selected_descriptors[0].id; });
         },
         selected},
        {"selected twice", [&](Manifest& m) { m.ssts.push_back(sst_by_id(m, out.plan.selected_descriptors[0].id)); },
         selected},
        {"output visible", [&](Manifest& m) { m.ssts.push_back(*out.descriptor); },
         "precondition failed: abandoning physical Search-LSM compaction: output UUID " +
             uuid::to_string(out.descriptor->id) + " is already visible"},
    };
    for (const auto& c : cases) {
        Manifest current = basis;
        c.move(current);
        // The working state follows the moved manifest, so that a difference between the two is
        // not what gets reported. When the state has been cleared there is none to copy and the
        // captured one is used.
        const SearchLsmState working = current.search_lsm.empty() ? basis.search_lsm[0] : current.search_lsm[0];
        EXPECT_EQ(error_of(rebase_prepared_output(current, out, working)), c.message) << c.name;
    }
    // A working state that differs from the current one outside its coverage.
    SearchLsmState drifted = basis.search_lsm[0];
    // The manifest passed below is the unchanged basis, so the append-only and descriptor checks
    // have nothing to object to and only the comparison of working and current state can fail.
    drifted.equal_lsn_conflict_count = 0;
    drifted.compat_barrier_sst_id = ids();
    EXPECT_EQ(error_of(rebase_prepared_output(basis, out, drifted)),
              "precondition failed: abandoning physical Search-LSM compaction: working state drifted outside a "
              "logical Nodes coverage rewrite");
    // Only the coverage may differ: a LogicalRewrite of a Nodes table is kept in the result.
    SearchLsmState rewritten = basis.search_lsm[0];
    // A logical rewrite changes how an entry is covered but not which events it has, so it is the
    // one difference the rebase lets through.
    rewritten.coverage[0].disposition = CoverageDisposition::logical_rewrite(42);
    auto kept = rebase_prepared_output(basis, out, rewritten);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    // The manifest still holds the old disposition, so this equality shows that the result takes
    // its coverage from the working state.
    EXPECT_EQ(kept->coverage, rewritten.coverage);
}

// Here manifest and working state are untouched and only the output or its plan is altered. The
// errors are therefore invariant violations, not reasons to abandon because of a concurrent
// change.
TEST(RebasePreparedOutput, PlanContradictingItself) {
    Ids ids;
    Manifest basis = stack(SearchIndexKind::Text, 1000, 7, ids);
    const PhysicalSearchOutput out = output_of(only_plan(basis, 6, 8), ids, true);
    const SearchLsmState& w = basis.search_lsm[0];
    struct Case {
        const char* name;
        std::function<void(PhysicalSearchOutput&)> change;
        std::string message;
    };
    const std::string selection = "invariant violation: prepared Search-LSM descriptor selection does not match its captured segments";
    // The run selects 6 of 8 segments from index 2. Starting at UINT64_MAX, the end would wrap
    // round to 5, so the overflow must be caught before the sum is used. Starting at 1, the run
    // ends at 7, one short of the captured 8. Swapping two descriptors keeps the count right but
    // pairs each with the wrong segment.
    const Case cases[] = {
        {"digest", [](PhysicalSearchOutput& o) { o.plan.coverage_digest ^= 1; },
         "invariant violation: prepared Search-LSM coverage digest disagrees with its captured state"},
        {"overflow", [](PhysicalSearchOutput& o) { o.plan.first_segment = UINT64_MAX; },
         "invariant violation: Search-LSM selected segment range overflows"},
        {"short", [](PhysicalSearchOutput& o) { o.plan.first_segment = 1; }, selection},
        {"wrong id", [](PhysicalSearchOutput& o) { std::swap(o.plan.selected_descriptors[0], o.plan.selected_descriptors[1]); },
         selection},
        {"base not at zero",
         [](PhysicalSearchOutput& o) {
             // The segment is also turned into a base with live rows only. Otherwise the role or
             // the live-row check would fail first and the start at segment 2 would not be
             // reached.
             o.plan.kind = K::BasePrefix;
             o.segment->role = SearchSegmentRole::Base;
             o.segment->suppress_count = 0;
             o.segment->live_payload_count = o.segment->mutation_count;
         },
         "invariant violation: BasePrefix Search-LSM compaction does not begin at segment zero"},
    };
    for (const auto& c : cases) {
        PhysicalSearchOutput o = out;
        c.change(o);
        EXPECT_EQ(error_of(rebase_prepared_output(basis, o, w)), c.message) << c.name;
    }
    // An empty selection placed at the end fits the arithmetic, 8 + 0 = 8, and clearing `replaced`
    // keeps it in line with the plan. It must be refused all the same, as there would be nothing
    // to compact.
    PhysicalSearchOutput none = out;
    none.plan.selected_descriptors.clear();
    none.plan.first_segment = w.segments.size();
    none.replaced.clear();
    EXPECT_EQ(error_of(rebase_prepared_output(basis, none, w)), selection);
}

// Validation looks at the output and the plan inside it without a manifest, so each fault here is
// made in the output alone.
TEST(ValidatePreparedOutput, BindingStatisticsAndProofs) {
    Ids ids;
    Manifest text = stack(SearchIndexKind::Text, 1000, 6, ids);
    const PhysicalSearchOutput run = output_of(only_plan(text, 6, 8), ids, true);
    // The unchanged output passes, so a failure below comes from the one field its case changes.
    ASSERT_EQ(error_of(validate_prepared_output(run)), "ok");
    // Several checks share this one text, so the case name is what tells them apart in a failure.
    const std::string binding = "invariant violation: prepared physical Search-LSM output descriptor/segment binding is inconsistent";
    struct Case {
        const char* name;
        std::function<void(PhysicalSearchOutput&)> change;
        std::string message;
    };
    // Descriptor and segment describe the same table twice and must agree on id, kind, scope, LSN
    // and row count, and the segment's role, format and event ranges must fit the plan. A
    // DeltaRun's statistics must equal the sum over its sources, so a document count off by one
    // fails. Having one half of the pair without the other is also a binding error.
    const Case cases[] = {
        {"proof and object", [](PhysicalSearchOutput& o) { o.empty_proof = 5; },
         "invariant violation: physical Search-LSM payload unexpectedly also carries an empty proof"},
        {"segment id", [](PhysicalSearchOutput& o) { o.segment->sst_id[1] ^= 1; }, binding},
        {"descriptor kind", [](PhysicalSearchOutput& o) { o.descriptor->kind = SstKind::VectorGraph; }, binding},
        {"scope", [](PhysicalSearchOutput& o) { o.descriptor->scope = "other"; }, binding},
        {"role", [](PhysicalSearchOutput& o) { o.segment->role = SearchSegmentRole::Base; }, binding},
        {"format", [](PhysicalSearchOutput& o) { o.segment->format = SearchSegmentFormat::TextV3Base; }, binding},
        {"ranges", [](PhysicalSearchOutput& o) { o.segment->event_ranges.push_back({100, 101}); }, binding},
        {"lsn", [](PhysicalSearchOutput& o) { o.segment->max_lsn += 1; }, binding},
        {"rows", [](PhysicalSearchOutput& o) { o.descriptor->row_count += 1; }, binding},
        {"segment only", [](PhysicalSearchOutput& o) { o.descriptor.reset(); }, binding},
        {"stats", [](PhysicalSearchOutput& o) { o.segment->stats.doc_count.delta += 1; },
         "invariant violation: prepared DeltaRun statistics do not equal the authenticated source sum"},
        {"violations", [](PhysicalSearchOutput& o) { o.segment->stats.term_df_violation_count = 1; },
         "invariant violation: prepared DeltaRun statistics do not equal the authenticated source sum"},
        {"other index", [](PhysicalSearchOutput& o) { o.key.second = "emb"; },
         "invariant violation: prepared physical Search-LSM output does not name its plan's index and selection"},
        {"other selection", [](PhysicalSearchOutput& o) { o.replaced.pop_back(); },
         "invariant violation: prepared physical Search-LSM output does not name its plan's index and selection"},
    };
    for (const auto& c : cases) {
        PhysicalSearchOutput o = run;
        c.change(o);
        EXPECT_EQ(error_of(validate_prepared_output(o)), c.message) << c.name;
    }

    // Outputs without object need a non-zero proof; an empty DeltaRun must not drop statistics.
    PhysicalSearchOutput empty = output_of(only_plan(text, 6, 8), ids, false);
    EXPECT_EQ(error_of(validate_prepared_output(empty)),
              "invariant violation: empty DeltaRun output would discard non-zero authenticated statistics");
    // An absent proof and a proof of zero are refused alike. This output would also drop
    // statistics, so getting the proof message shows that the proof is checked first.
    for (const auto proof : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
        PhysicalSearchOutput o = empty;
        o.empty_proof = proof;
        EXPECT_EQ(error_of(validate_prepared_output(o)),
                  "invariant violation: empty physical Search-LSM output lacks a non-zero winner proof");
    }

    // Full bases: live rows only; a text base is TextV4, never TextV3Base.
    Manifest vec = stack(SearchIndexKind::Vector, 10, 7, ids);
    // Forcing a base rewrite turns the plan into a BasePrefix, which has rules a DeltaRun does not
    // have.
    const PhysicalSearchOutput base = output_of(only_plan(vec, 2, 8, true), ids, true);
    ASSERT_EQ(base.plan.kind, K::BasePrefix);
    ASSERT_EQ(error_of(validate_prepared_output(base)), "ok");
    PhysicalSearchOutput not_live = base;
    // Both row counts go up together so that descriptor and segment still agree. Only the live
    // count is then one short, which is what a full base must not have.
    not_live.descriptor->row_count += 1;
    not_live.segment->mutation_count += 1;
    EXPECT_EQ(error_of(validate_prepared_output(not_live)),
              "invariant violation: prepared full base contains non-live operations");
    // A suppressed row alone is enough to fail, even with the other counts untouched.
    PhysicalSearchOutput suppressing = base;
    suppressing.segment->suppress_count = 1;
    EXPECT_EQ(error_of(validate_prepared_output(suppressing)),
              "invariant violation: prepared full base contains non-live operations");
    Manifest text_full = stack(SearchIndexKind::Text, 10, 7, ids);
    // The output passes with the format it was made with, so the refusal below is due to the
    // format change alone.
    PhysicalSearchOutput v3 = output_of(only_plan(text_full, 2, 8, true), ids, true);
    ASSERT_EQ(error_of(validate_prepared_output(v3)), "ok");
    v3.segment->format = SearchSegmentFormat::TextV3Base;
    EXPECT_EQ(error_of(validate_prepared_output(v3)), binding);
    // An empty full base needs only its proof.
    EXPECT_EQ(error_of(validate_prepared_output(output_of(base.plan, ids, false))), "ok");
}

// When a run leaves no object, its events must still have an owner: they move to the proven-empty
// ranges and their coverage entries change with them.
TEST(RebasePreparedOutput, EmptyDeltaRunProvesItsEventsEmpty) {
    Ids ids;
    // Deltas of no net change, so an empty run keeps the statistics.
    Manifest basis = stack(SearchIndexKind::Text, 10, 0, ids);
    for (int i = 0; i < 3; ++i) append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 0);
    // The base and three deltas hold one event each, [0,1) to [3,4). A trigger of 2 selects the
    // last two, hence the owned range [2,4).
    const PhysicalSearchOutput out = output_of(only_plan(basis, 2, 8), ids, false);
    ASSERT_EQ(out.plan.owned_ranges, (std::vector<SearchEventRange>{{2, 4}}));
    ASSERT_EQ(error_of(accept_prepared_output(basis, out)), "ok");
    Manifest current = basis;
    // The new empty event lands at [4,5), directly behind the run, to exercise merging with the
    // range the output adds.
    append_empty(current, SearchIndexKind::Text, ids);
    auto r = rebase_prepared_output(current, out, current.search_lsm[0]);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The base and the first delta remain, since the two selected deltas go and nothing is put in
    // their place.
    EXPECT_EQ(r->segments.size(), 2u);
    // [2, 4) and the later [4, 5) touch: merged.
    EXPECT_EQ(r->proven_empty_event_ranges, (std::vector<SearchEventRange>{{2, 5}}));
    // Entries 2 and 3 belong to the removed deltas and take over the output's proof, while entry 1
    // belongs to the retained delta and stays a Segment entry.
    EXPECT_EQ(r->coverage[2].disposition, CoverageDisposition::proven_empty(3, 0xABCDEF));
    EXPECT_EQ(r->coverage[3].disposition, CoverageDisposition::proven_empty(3, 0xABCDEF));
    EXPECT_EQ(r->coverage[1].disposition, CoverageDisposition::segment());
    EXPECT_EQ(validation_text(installed(current, out, *r)), "");
}

TEST(RebasePreparedOutput, EmptyDeltaRunCoverageTable) {
    // Owned events [10, 20): entries inside become ProvenEmpty; a Segment entry crossing the edge
    // fails; other dispositions crossing it, entries outside and entries without ranges stay.
    Ids ids;
    // The base takes events [0,10) and the two deltas [10,15) and [15,20), so the run over both
    // deltas owns [10,20). None of them holds documents, so an empty output loses no statistics.
    Manifest basis = catalog_manifest();
    add_state(basis, SearchIndexKind::Text, ids);
    append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Base, 0, 10, false);
    append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 0, 5, false);
    append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 0, 5, false);
    const SearchCompactionPlan plan = only_plan(basis, 2, 8);
    ASSERT_EQ(plan.owned_ranges, (std::vector<SearchEventRange>{{10, 20}}));
    // Builds a single coverage entry under an id of its own, so that a case needs to state only
    // ranges and disposition.
    auto entry = [&](std::vector<SearchEventRange> ranges, CoverageDisposition d) {
        SearchCoverage c;
        c.node_sst_id = ids();
        c.event_ranges = std::move(ranges);
        c.disposition = d;
        return c;
    };
    struct Case {
        SearchCoverage coverage;
        std::optional<CoverageDisposition> becomes;  // none: the rebase fails
    };
    // The first entry has a gap at event 15 but both parts lie inside [10,20), and that is enough.
    // [5,12) has events 5 to 9 in the retained base and 10 and 11 in the run: a Segment entry
    // cannot say both, while a logical rewrite does not depend on the segment and is left as it
    // is.
    const Case cases[] = {
        {entry({{12, 15}, {16, 20}}, CoverageDisposition::segment()), CoverageDisposition::proven_empty(3, 0xABCDEF)},
        {entry({{5, 12}}, CoverageDisposition::segment()), std::nullopt},
        {entry({{5, 12}}, CoverageDisposition::logical_rewrite(9)), CoverageDisposition::logical_rewrite(9)},
        {entry({{30, 40}}, CoverageDisposition::segment()), CoverageDisposition::segment()},
        {entry({}, CoverageDisposition::segment()), CoverageDisposition::segment()},
    };
    for (const auto& c : cases) {
        // Coverage of tables this manifest lacks: the rebase reads coverage, it does not validate it.
        SearchCompactionPlan p = plan;
        // The plan's captured coverage is replaced, so its digest has to be computed again. With
        // the old digest the rebase would stop at the digest check and never reach the entry.
        p.state.coverage = {c.coverage};
        p.coverage_digest = *nodes_coverage_rewrite_digest(p.state.coverage);
        Manifest m = basis;
        // The manifest gets the same coverage as the captured state, or the rebase would see a
        // change that is not an append.
        m.search_lsm[0].coverage = {c.coverage};
        const PhysicalSearchOutput o = output_of(p, ids, false);
        auto r = rebase_prepared_output(m, o, m.search_lsm[0]);
        if (!c.becomes) {
            EXPECT_EQ(error_of(r), "precondition failed: empty DeltaRun cannot split one Segment coverage entry "
                                   "across retained and proven-empty events");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->coverage[0].disposition, *c.becomes);
        // The run's events become proven empty whatever happens to the coverage entry, and only
        // the base segment is left.
        EXPECT_EQ(r->proven_empty_event_ranges, (std::vector<SearchEventRange>{{10, 20}}));
        EXPECT_EQ(r->segments.size(), 1u);
    }
}

// A full base takes over everything up to the captured frontier, including the empty range in the
// middle. With an object these events belong to the new base, without one they are all proven
// empty.
TEST(RebasePreparedOutput, BasePrefixOutputs) {
    for (const bool with_object : {false, true}) {
        Ids ids;
        // Events 0..99 in a base, a proven-empty range and two deltas; forced into a base.
        Manifest basis = catalog_manifest();
        add_state(basis, SearchIndexKind::Text, ids);
        // Events are laid out as [0,60) in the base, [60,80) proven empty, then [80,90) and
        // [90,100) in the deltas.
        append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Base, 0, 60);
        append_empty(basis, SearchIndexKind::Text, ids, 20);
        append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 0, 10);
        append_segment(basis, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 0, 10);
        ASSERT_EQ(validation_text(basis), "");
        // The last argument forces the base rewrite, so the plan starts at segment zero instead of
        // picking only the deltas.
        const SearchCompactionPlan plan = only_plan(basis, 2, 3, true);
        ASSERT_EQ(plan.kind, K::BasePrefix);
        // One range and not three: the proven-empty [60,80) is owned by the plan together with the
        // segments around it.
        ASSERT_EQ(plan.owned_ranges, (std::vector<SearchEventRange>{{0, 100}}));
        const PhysicalSearchOutput out = output_of(plan, ids, with_object);
        ASSERT_EQ(error_of(accept_prepared_output(basis, out)), "ok");

        Manifest current = basis;
        // The later events follow the captured frontier of 100: an empty range [100,105) and a
        // delta [105,108).
        append_empty(current, SearchIndexKind::Text, ids, 5);
        const uuid::Bytes later = append_segment(current, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 0, 3);
        auto r = rebase_prepared_output(current, out, current.search_lsm[0]);
        ASSERT_TRUE(r.ok()) << r.error().message();
        SCOPED_TRACE(with_object ? "with object" : "empty");
        if (with_object) {
            EXPECT_EQ(segment_ids(*r), (std::vector<uuid::Bytes>{out.descriptor->id, later}));
            // The frontier of the new base is where the plan's events end, not the current end at
            // 108.
            EXPECT_EQ(r->base_frontier, std::optional<uint64_t>(100));
            // [60,80) is gone because the base now owns it. Keeping it would give those events two
            // owners.
            EXPECT_EQ(r->proven_empty_event_ranges, (std::vector<SearchEventRange>{{100, 105}}));
            // The proven-empty entry below the frontier now belongs to the base.
            EXPECT_EQ(r->coverage[1].disposition, CoverageDisposition::segment());
        } else {
            // Nothing replaces the captured segments, so the list holds just the later delta and
            // there is no base for a frontier to describe.
            EXPECT_EQ(segment_ids(*r), (std::vector<uuid::Bytes>{later}));
            EXPECT_EQ(r->base_frontier, std::nullopt);
            // The ranges touch at 100 but stay two entries here, while the empty DeltaRun above
            // merges its touching ranges.
            EXPECT_EQ(r->proven_empty_event_ranges, (std::vector<SearchEventRange>{{0, 100}, {100, 105}}));
            // The first four entries are the base, the empty range and the two deltas. Entry 1 was
            // proven empty before and now carries the same proof as the others.
            for (size_t i = 0; i < 4; ++i)
                EXPECT_EQ(r->coverage[i].disposition, CoverageDisposition::proven_empty(2, 0xABCDEF)) << i;
        }
        // Entries after the captured frontier stay.
        EXPECT_EQ(r->coverage[4].disposition, CoverageDisposition::proven_empty(1, 0xE0 + 105));
        // Entry 5 is the delta appended after the plan. Its events lie beyond 100, so neither form
        // of output may touch it.
        EXPECT_EQ(r->coverage[5].disposition, CoverageDisposition::segment());
        EXPECT_EQ(validation_text(installed(current, out, *r)), "");
    }
}

}  // namespace
}  // namespace korvel::search_lsm_compact
