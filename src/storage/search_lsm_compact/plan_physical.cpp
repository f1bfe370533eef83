/*
 * Decides for each search state whether to merge its segments, and which ones. plan_physical
 * checks the policy and the manifest first, and plan_state relies on both. plan_state finds a
 * descriptor for each segment, weighs the segment count together with base_rewrite_trigger, and
 * selects the whole stack, the newest deltas or nothing. Each plan carries a copy of the state,
 * the selected descriptors, the owned event ranges and a coverage digest, so it can later be
 * compared with a manifest that has moved on.
 */
#include "storage/search_lsm_compact/plan_physical.h"

#include <algorithm>
#include <set>

#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_compact/coverage_digest.h"
#include "storage/search_lsm_compact/event_ownership.h"

namespace korvel::search_lsm_compact {

namespace {

using search_lsm::SearchLsmCompactionPolicy;

constexpr uint64_t kMaxSegmentBound = 32;

StorageError invariant(const char* message) { return StorageError::invariant(message); }

// A run of c segments becomes at most one, so c must be at least 2 to shrink the stack. Compact 4
// with max 8 passes, and compact 9 with max 8 fails. The rule c <= m also keeps the subtraction in
// plan_state from wrapping.
bool policy_in_bounds(const SearchLsmCompactionPolicy& p) {
    const uint64_t c = p.compact_segments, m = p.max_segments;
    return c >= 2 && c <= m && m >= 2 && m <= kMaxSegmentBound && p.base_compact_bytes > 0 &&
           p.base_stale_percent > 0;
}

// The one descriptor of each segment, checked against the index (kind, scope, one segment
// each), copied in segment order.
StorageResult<std::vector<SstDescriptor>> resolve_descriptors(const Manifest& m, const SearchLsmState& s) {
    const SstKind kind = search_lsm::index_sst_kind(s.kind);
    // Catches two segments that name the same object. Each would resolve to one descriptor, so the
    // count below would not notice.
    std::set<uuid::Bytes> used;
    std::vector<SstDescriptor> out;
    out.reserve(s.segments.size());
    for (const auto& seg : s.segments) {
        const SstDescriptor* found = nullptr;
        size_t count = 0;
        for (const auto& d : m.ssts) {
            // The scan goes on after a match, so that a second descriptor with the same id is
            // counted and refused.
            if (d.id != seg.sst_id) continue;
            found = &d;
            ++count;
        }
        if (count != 1)
            return err(StorageError::invariant("Search-LSM segment " + uuid::to_string(seg.sst_id) +
                                               " is missing or ambiguous during compaction planning"));
        if (found->kind != kind || found->scope != s.index_name || !used.insert(found->id).second)
            return err(invariant("Search-LSM compaction selected an invalid physical descriptor set"));
        out.push_back(*found);
    }
    return out;
}

// Applies one statistic to the running live count: an absolute position replaces it, a delta
// is added.
StorageResult<void> apply_live(const SearchStatValue& v, uint64_t& live) {
    // From a live count of 10, an absolute 4 gives 4, a delta of -3 gives 7, and a delta of -11 is
    // an error because the count cannot go below zero.
    if (v.kind == SearchStatValue::Kind::Absolute) {
        live = v.absolute;
        return {};
    }
    if (v.delta >= 0) {
        if (__builtin_add_overflow(live, static_cast<uint64_t>(v.delta), &live))
            return err(invariant("Search-LSM live statistics overflow"));
        return {};
    }
    // Negating in unsigned arithmetic avoids signed overflow: -3 becomes 3.
    const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(v.delta);  // INT64_MIN too
    if (magnitude > live) return err(invariant("Search-LSM live statistics become negative"));
    live -= magnitude;
    return {};
}

StorageResult<std::optional<SearchCompactionPlan>> plan_state(const Manifest& m, const SearchLsmState& s,
                                                              const SearchLsmCompactionPolicy& policy) {
    using Out = std::optional<SearchCompactionPlan>;
    if (s.status != SearchLsmStatus::Active || s.segments.empty()) return Out{};
    // A base rewrite must own exactly the events from 0 to this frontier, and with a frontier of 0
    // that range would be empty.
    if (s.next_event_seq == 0)
        return err(invariant("active Search-LSM with physical segments has a zero event frontier"));
    std::vector<SstDescriptor> descriptors = KORVEL_TRY(resolve_descriptors(m, s));

    // With c = 4 and cap = 8, eight segments with four deltas shrink to 5 by a DeltaRun, so the
    // cap is no reason for a base rewrite. Eleven segments would shrink only to 8, and eight with
    // three deltas have no run to merge, so both count as over the cap. The subtraction is
    // evaluated only when segments >= cap >= c.
    const uint64_t c = policy.compact_segments, cap = policy.max_segments;
    const uint64_t segments = s.segments.size();
    const uint64_t deltas = std::count_if(s.segments.begin(), s.segments.end(), [](const SearchSegmentRef& seg) {
        return seg.role == SearchSegmentRole::Delta;
    });
    // Over the cap: one DeltaRun would still leave the cap reached, or there is none to run.
    const bool over_cap = segments >= cap && (segments - c + 1 >= cap || deltas < c);
    // Evaluated even when the cap already forces a rewrite, so an error found in the statistics
    // fails the plan either way.
    const bool trigger = KORVEL_TRY(base_rewrite_trigger(s, descriptors, policy));

    SearchCompactionPlan plan;
    if (over_cap || trigger) {
        plan.kind = SearchCompactionKind::BasePrefix;
        // Proven-empty ranges fill the holes between segments. Segments owning 0-10 and 15-20 with
        // 10-15 proven empty merge into 0-20, which is exact for a frontier of 20. A hole that
        // nothing explains leaves two ranges and fails the check below.
        plan.owned_ranges = KORVEL_TRY(prefix_event_ownership(s.segments, s.proven_empty_event_ranges));
        const bool exact_prefix = plan.owned_ranges.size() == 1 && plan.owned_ranges[0].start == 0 &&
                                  plan.owned_ranges[0].end == s.next_event_seq;
        if (!exact_prefix) return err(invariant("full-base Search-LSM selection is not one exact contiguous prefix"));
        plan.first_segment = 0;
        plan.selected_descriptors = std::move(descriptors);
    } else if (deltas < c) {
        return Out{};
    } else {
        plan.kind = SearchCompactionKind::DeltaRun;
        if (segments < c) return err(invariant("Search-LSM delta suffix underflows"));
        // Takes the newest c segments: of six segments with c = 4, the run starts at index 2 and
        // ends with the last one.
        plan.first_segment = segments - c;
        const std::span<const SearchSegmentRef> selected(s.segments.data() + plan.first_segment, c);
        // The delta count alone does not say where the deltas stand, so each selected segment is
        // checked. A base inside the run would otherwise be merged as if it were a delta.
        for (const auto& seg : selected) {
            if (seg.role != SearchSegmentRole::Delta || seg.payload != SearchPayloadMode::Complete)
                return err(invariant("Search-LSM DeltaRun selection would include a base or shadow segment"));
        }
        // Descriptors are in segment order, so the same offset selects the matching ones.
        plan.selected_descriptors.assign(descriptors.begin() + static_cast<ptrdiff_t>(plan.first_segment),
                                         descriptors.end());
        plan.owned_ranges = KORVEL_TRY(suffix_event_ownership(selected));
    }
    // check_selection recomputes this digest from the captured state before the output is used,
    // and refuses the plan when they differ.
    plan.coverage_digest = KORVEL_TRY(nodes_coverage_rewrite_digest(s.coverage));
    plan.hard_cap = cap;
    plan.state = s;
    return Out{std::move(plan)};
}

}  // namespace

StorageResult<bool> base_rewrite_trigger(const SearchLsmState& state, const std::vector<SstDescriptor>& descriptors,
                                         const SearchLsmCompactionPolicy& policy) {
    const auto& segs = state.segments;
    auto is_delta = [](const SearchSegmentRef& s) { return s.role == SearchSegmentRole::Delta; };
    // Tested before the force flag and the delta tests, so one shadow-only segment asks for a
    // rewrite even in a stack without deltas.
    if (std::any_of(segs.begin(), segs.end(),
                    [](const SearchSegmentRef& s) { return s.payload == SearchPayloadMode::ShadowOnly; }))
        return true;
    // With no deltas there is nothing to fold into the base except proven-empty ranges, and those
    // are worth a rewrite only when it is forced.
    if (std::none_of(segs.begin(), segs.end(), is_delta))
        return policy.force_base_compaction && !state.proven_empty_event_ranges.empty();
    if (policy.force_base_compaction) return true;

    uint64_t bytes = 0;
    for (size_t i = 0; i < std::min(segs.size(), descriptors.size()); ++i) {
        // Only deltas count towards the limit. A large base would otherwise ask for its own
        // rewrite again and again.
        if (is_delta(segs[i]) && __builtin_add_overflow(bytes, descriptors[i].size_bytes, &bytes))
            return err(invariant("Search-LSM delta byte count overflows"));
    }
    if (bytes >= policy.base_compact_bytes) return true;

    uint64_t mutations = 0;
    for (const auto& s : segs) {
        if (is_delta(s) && __builtin_add_overflow(mutations, s.mutation_count, &mutations))
            return err(invariant("Search-LSM delta mutation count overflows"));
    }
    // Returns before the live count is built, so the statistics are not read when no delta changed
    // anything.
    if (mutations == 0) return false;

    uint64_t live = 0;
    // Segment order matters because an absolute value discards what was summed before it: absolute
    // 100, then +5, then -10 gives 95.
    for (const auto& s : segs) {
        switch (s.stats.kind) {
            case SearchSegmentStats::Kind::Text:
                KORVEL_TRY(apply_live(s.stats.doc_count, live));
                break;
            case SearchSegmentStats::Kind::Vector:
                KORVEL_TRY(apply_live(s.stats.live_count, live));
                break;
            default:
                return err(invariant("active Search-LSM segment has unknown statistics"));
        }
    }
    using u128 = unsigned __int128;
    // With 20 percent and 95 live rows the limit is 1900, so 19 mutations (1900) trigger a rewrite
    // and 18 (1800) do not. The 128-bit products cannot overflow. A live count of 0 is taken as 1,
    // so the limit does not drop to zero.
    return u128{100} * mutations >= u128{policy.base_stale_percent} * std::max<uint64_t>(live, 1);
}

std::vector<SstDescriptor> clone_descriptors(const std::vector<SstDescriptor>& descriptors) { return descriptors; }

StorageResult<std::vector<SearchCompactionPlan>> plan_physical(const Manifest& manifest,
                                                               const SearchLsmCompactionPolicy& policy) {
    if (!policy_in_bounds(policy))
        return err(StorageError::precondition("Search-LSM compaction policy has invalid segment bounds"));
    // Runs before any state is planned, so one invalid state stops the plans of all indexes.
    if (auto valid = search_lsm::validate_manifest(manifest); !valid)
        return err(StorageError::precondition("cannot plan physical Search-LSM compaction from invalid state: " +
                                              valid.error().display()));
    std::vector<SearchCompactionPlan> plans;
    for (const auto& s : manifest.search_lsm) {
        auto plan = KORVEL_TRY(plan_state(manifest, s, policy));
        if (plan) plans.push_back(std::move(*plan));
    }
    // Sorting makes the order of the plans follow kind and name, not the order of states in the
    // manifest.
    std::stable_sort(plans.begin(), plans.end(), [](const SearchCompactionPlan& a, const SearchCompactionPlan& b) {
        if (a.state.kind != b.state.kind) return a.state.kind < b.state.kind;
        return a.state.index_name < b.state.index_name;
    });
    return plans;
}

}  // namespace korvel::search_lsm_compact
