// Plan and rebase against a model of what flushes may do meanwhile: random stacks of a base,
// deltas and proven-empty events, a plan, a correct output, then random appends (and now and
// then a change that is not an append) before each rebase. Every rebase either abandons with
// the reason the model expects or returns a state that owns each event once, keeps every
// segment appended meanwhile in order, and that the search store's validation accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "stack_fixture.h"
#include "storage/search_lsm_compact/accept_output.h"
#include "storage/search_lsm_compact/plan_physical.h"
#include "storage/search_lsm_compact/rebase_output.h"
#include "soak.h"

namespace korvel::search_lsm_compact {
namespace {

using namespace search_compact_test;
using compact::PhysicalSearchOutput;
using K = SearchCompactionKind;

// Base of the per-round seeds. The test prints it at the start, so a failed run can be repeated
// with the same stacks and steps.
uint64_t first_seed() { return korvel::testing::test_seed(); }

// Segment and proven-empty ranges tile [0, next_event_seq) exactly.
bool owns_each_event_once(const SearchLsmState& s) {
    std::vector<SearchEventRange> all = s.proven_empty_event_ranges;
    for (const auto& seg : s.segments) all.insert(all.end(), seg.event_ranges.begin(), seg.event_ranges.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    uint64_t end = 0;
    for (const auto& r : all) {
        // Sorted by start, the first range must begin at 0 and each later one where the previous
        // ended. So {0,3},{4,6} fails on the gap, {0,3},{2,5} on the overlap and {0,3},{3,3} on
        // the empty range.
        if (r.start != end || r.end <= r.start) return false;
        end = r.end;
    }
    // The tiling must also reach the frontier: ranges ending at 7 with next_event_seq 9 would
    // leave events 7 and 8 without an owner.
    return end == s.next_event_seq;
}

// The non-append change made to the current manifest, which decides the message expected. A round
// ends at its first one, so at most one is recorded per round.
enum class Break { None, SelectedDescriptor, CapturedSegment, Generation, OutputVisible };

// In each round `current` drifts away from `basis` step by step, while the plan and its output
// stay as they were made. The expected segment count comes from simple arithmetic on the plan and
// the states, not from the rebase itself.
TEST(PlanRebaseModel, RandomStacksAndAppends) {
    const uint64_t seed0 = first_seed();
    std::printf("PlanRebaseModel seed %llu (rerun with KORVEL_TEST_SEED)\n", static_cast<unsigned long long>(seed0));
    int planned = 0, rebased_ok = 0, capped = 0, abandoned = 0;
    for (uint64_t round = 0; round < 400; ++round) {
        // Seeds run on from the first one, so passing a traced seed as the first seed makes the
        // failing round run as round 0.
        const uint64_t seed = seed0 + round;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
        auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
        const SearchIndexKind kind = chance(0.5) ? SearchIndexKind::Text : SearchIndexKind::Vector;
        const bool zero_deltas = chance(0.4);  // lets some runs end without an object
        auto delta_docs = [&] { return zero_deltas ? int64_t{0} : static_cast<int64_t>(pick(0, 3)); };

        Ids ids;
        Manifest basis = catalog_manifest();
        add_state(basis, kind, ids);
        if (chance(0.6)) append_segment(basis, kind, ids, SearchSegmentRole::Base, pick(0, 20), pick(1, 3), chance(0.8));
        const uint64_t deltas = pick(0, 10);
        for (uint64_t i = 0; i < deltas; ++i) {
            if (chance(0.25)) append_empty(basis, kind, ids, pick(1, 2), chance(0.8));
            append_segment(basis, kind, ids, SearchSegmentRole::Delta, delta_docs(), pick(1, 3), chance(0.8));
        }
        ASSERT_EQ(validation_text(basis), "");

        search_lsm::SearchLsmCompactionPolicy policy;
        policy.compact_segments = pick(2, 6);
        // Drawing from compact_segments upwards keeps the maximum from falling below the trigger:
        // a trigger of 6 gives a maximum of 6 to 10.
        policy.max_segments = pick(policy.compact_segments, 10);
        policy.base_stale_percent = chance(0.2) ? 50 : 800;
        policy.force_base_compaction = chance(0.1);
        auto plans = plan_physical(basis, policy);
        ASSERT_TRUE(plans.ok()) << plans.error().message();
        // A stack that needs no compaction has nothing to rebase. The floors at the end of the
        // test keep such rounds from becoming nearly the whole run.
        if (plans->empty()) continue;
        ASSERT_EQ(plans->size(), 1u);
        ++planned;
        const SearchCompactionPlan& plan = (*plans)[0];
        const SearchLsmState& captured = plan.state;

        bool with_object = true;
        // An output without an object is tried only for a full base or for deltas without
        // documents. An empty DeltaRun over deltas with non-zero statistics would be refused by
        // validation, before any rebase.
        if (plan.kind == K::BasePrefix || zero_deltas) with_object = chance(0.6);
        const PhysicalSearchOutput out = output_of(plan, ids, with_object);
        ASSERT_EQ(error_of(accept_prepared_output(basis, out)), "ok");

        Manifest current = basis;
        Break broken = Break::None;
        const uint64_t steps = pick(0, 8);
        // Step 0 changes nothing, so the first rebase runs against the very manifest the plan came
        // from. Each later step makes one change and rebases the same output again.
        for (uint64_t step = 0; step <= steps; ++step) {
            if (step > 0) {
                // Of 20 values, 12 append a delta, 5 append a proven-empty range and 3 make a
                // change that is not an append.
                const uint64_t op = pick(0, 19);
                SearchLsmState& now = state_of(current, kind);
                if (op < 12) {
                    append_segment(current, kind, ids, SearchSegmentRole::Delta, delta_docs(), pick(1, 3), chance(0.8));
                } else if (op < 17) {
                    append_empty(current, kind, ids, pick(1, 2), chance(0.8));
                } else if (op == 17) {
                    sst_by_id(current, plan.selected_descriptors[pick(0, plan.selected_descriptors.size() - 1)].id)
                        .size_bytes += 1;
                    broken = broken == Break::None ? Break::SelectedDescriptor : broken;
                } else if (op == 18) {
                    // The index stays below the captured segment count, so a segment the plan saw
                    // is hit and not one appended later. XOR with a non-zero value is certain to
                    // change the checksum.
                    now.segments[pick(0, captured.segments.size() - 1)].content_xxh3 ^= 0x5;
                    broken = broken == Break::None ? Break::CapturedSegment : broken;
                } else if (out.descriptor) {
                    // Only an output with an object has a descriptor that can turn up early.
                    // Without one, the same draw changes the generation id instead.
                    current.ssts.push_back(*out.descriptor);
                    broken = broken == Break::None ? Break::OutputVisible : broken;
                } else {
                    now.generation_id[5] ^= 1;
                    broken = broken == Break::None ? Break::Generation : broken;
                }
            }
            const SearchLsmState& c = state_of(current, kind);
            auto r = rebase_prepared_output(current, out, c);
            // This comes before the cap check because a broken manifest must be reported as such
            // even when the appended segments would also exceed the cap.
            if (broken != Break::None) {
                ASSERT_FALSE(r.ok());
                const std::string msg = r.error().message();
                const bool append_only = msg.find("did not advance append-only") != std::string::npos;
                switch (broken) {
                    case Break::CapturedSegment:
                    case Break::Generation:
                        EXPECT_TRUE(append_only) << msg;
                        break;
                    case Break::SelectedDescriptor:
                        EXPECT_NE(msg.find("changed, disappeared, or became ambiguous"), std::string::npos) << msg;
                        break;
                    case Break::OutputVisible:
                        EXPECT_NE(msg.find("is already visible"), std::string::npos) << msg;
                        break;
                    case Break::None:
                        break;
                }
                EXPECT_EQ(msg.rfind("precondition failed: abandoning ", 0), 0u) << msg;
                ++abandoned;
                break;
            }
            // Only appends have happened if this point is reached, so the current list is at least
            // as long as the captured one and the subtraction cannot wrap.
            const uint64_t appended = c.segments.size() - captured.segments.size();
            const uint64_t kept_before = plan.kind == K::DeltaRun ? plan.first_segment : 0;
            // A DeltaRun starting at segment 2, with an object and 4 appended segments, gives 2 +
            // 1 + 4 = 7. A BasePrefix keeps nothing before its output. There is no term for
            // captured segments behind the selection, since the run reaches the end of the
            // captured list.
            const uint64_t expected = kept_before + (with_object ? 1 : 0) + appended;
            // The smaller of the plan's cap and the absolute 32 decides, but the message names the
            // plan's cap.
            if (expected > std::min<uint64_t>(32, plan.hard_cap)) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().message(), "precondition failed: abandoning physical Search-LSM compaction: "
                                               "rebased generation '" + captured.index_name + "' would retain " +
                                                   std::to_string(expected) + " segments above hard cap " +
                                                   std::to_string(plan.hard_cap));
                ++capped;
                // Going over the cap does not end the round. Later appends never lower the count,
                // so later steps stay over the cap unless a breaking change comes first.
                continue;
            }
            ASSERT_TRUE(r.ok()) << r.error().message();
            ++rebased_ok;
            ASSERT_EQ(r->segments.size(), expected);
            EXPECT_TRUE(owns_each_event_once(*r));
            EXPECT_EQ(r->next_event_seq, c.next_event_seq);
            // Segments before the selection, the output, then every appended one in order.
            for (uint64_t i = 0; i < kept_before; ++i) EXPECT_EQ(r->segments[i], c.segments[i]);
            if (with_object) {
                EXPECT_EQ(r->segments[kept_before], *out.segment);
            }
            // Counted from the end of the result, so the check holds with or without an output
            // segment in front.
            for (uint64_t i = 0; i < appended; ++i)
                EXPECT_EQ(r->segments[expected - appended + i], c.segments[captured.segments.size() + i]);
            EXPECT_EQ(validation_text(installed(current, out, *r)), "");
        }
    }
    std::printf("PlanRebaseModel: %d planned, %d rebased, %d over the cap, %d abandoned\n", planned, rebased_ok, capped,
                abandoned);
    // These floors catch a generator that hardly ever reaches the rebase. `rebased_ok` counts
    // steps and not rounds, so one round can add up to nine.
    EXPECT_GT(planned, 50);
    EXPECT_GT(rebased_ok, 50);
}

}  // namespace
}  // namespace korvel::search_lsm_compact
