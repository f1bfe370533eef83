/*
 * Fits a finished compaction into the search state the manifest holds now, which may have grown
 * since the plan was made. rebase_prepared_output first checks that the current state extends the
 * captured one, that plan and objects still match, and that `working` differs in coverage alone.
 * It then copies `working` and lets the function for the plan's kind replace segments, empty
 * ranges and coverage. The selected segments give way to one output segment or, for an empty
 * output, to proven-empty ranges. Segments added after the plan stay behind them in order.
 */
#include "storage/search_lsm_compact/rebase_output.h"

#include <algorithm>

#include "storage/compact/coverage_checks.h"
#include "storage/search_lsm_compact/coverage_digest.h"
#include "storage/search_lsm_compact/event_ownership.h"
#include "storage/search_lsm_compact/validate_output.h"

namespace korvel::search_lsm_compact {

namespace {

using compact::PhysicalSearchOutput;
using compact::SearchCompactionKind;
using compact::SearchCompactionPlan;

// Longest stack any state may keep, whatever a plan's cap says.
constexpr uint64_t kAbsoluteSegmentCap = 32;

// Stored with a proven-empty disposition to tell which kind of compaction came out empty: 2 for a
// base prefix, 3 for a delta run.
constexpr uint16_t kEmptyBaseClassifier = 2;
constexpr uint16_t kEmptyDeltaRunClassifier = 3;

// A Precondition error, used where the manifest or the working state no longer fits the plan. A
// plan that contradicts its own captured state is reported as an Invariant instead.
StorageError abandon(const std::string& what) {
    return StorageError::precondition("abandoning physical Search-LSM compaction: " + what);
}

// The returned pointer refers into `m`, so the manifest must outlive its use. The loop does not
// stop at a match, so a duplicate state is refused too.
StorageResult<const SearchLsmState*> current_state(const Manifest& m, const SearchLsmState& captured) {
    const SearchLsmState* found = nullptr;
    size_t count = 0;
    for (const auto& s : m.search_lsm) {
        if (s.kind != captured.kind || s.index_name != captured.index_name) continue;
        found = &s;
        ++count;
    }
    if (count != 1) return err(abandon("generation '" + captured.index_name + "' disappeared or became ambiguous"));
    return found;
}

// Steps that tie the plan to its own captured state.
StorageResult<void> check_selection(const SearchCompactionPlan& p) {
    const uint64_t digest = KORVEL_TRY(nodes_coverage_rewrite_digest(p.state.coverage));
    if (digest != p.coverage_digest)
        return err(StorageError::invariant("prepared Search-LSM coverage digest disagrees with its captured state"));
    const uint64_t t = p.selected_descriptors.size(), j = p.first_segment;
    uint64_t end = 0;
    // Checked before `end` is used, because a wrapped sum could happen to equal the segment count.
    if (__builtin_add_overflow(j, t, &end))
        return err(StorageError::invariant("Search-LSM selected segment range overflows"));
    // The selection must be non-empty and reach the last captured segment. With first segment 2
    // and four descriptors, the captured state must have six segments, and descriptors 0 to 3 are
    // compared with segments 2 to 5. The size test also keeps the index in range.
    bool matches = t != 0 && end == p.state.segments.size();
    for (uint64_t i = 0; matches && i < t; ++i)
        matches = p.selected_descriptors[i].id == p.state.segments[j + i].sst_id;
    if (!matches) {
        return err(StorageError::invariant(
            "prepared Search-LSM descriptor selection does not match its captured segments"));
    }
    return {};
}

// Every selected object is still in the manifest, once and unchanged; the output's is not yet.
StorageResult<void> check_objects(const Manifest& m, const PhysicalSearchOutput& o) {
    for (const auto& selected : o.plan.selected_descriptors) {
        size_t count = 0;
        bool same = true;
        for (const auto& d : m.ssts) {
            if (d.id != selected.id) continue;
            ++count;
            // Compares the whole descriptor, so an object that kept its id but changed in another
            // field is refused as well.
            same = same && d == selected;
        }
        if (count != 1 || !same)
            return err(abandon("selected descriptor " + uuid::to_string(selected.id) +
                               " changed, disappeared, or became ambiguous"));
    }
    if (o.descriptor) {
        const uuid::Bytes& id = o.descriptor->id;
        // An id that is already listed would leave two descriptors for one object once the output
        // is added.
        if (std::any_of(m.ssts.begin(), m.ssts.end(), [&](const SstDescriptor& d) { return d.id == id; }))
            return err(abandon("output UUID " + uuid::to_string(id) + " is already visible"));
    }
    return {};
}

// Lists each compared field by hand. A field added to the state must be added here too, or a
// change in it would pass unnoticed.
bool same_except_coverage(const SearchLsmState& w, const SearchLsmState& c) {
    return w.kind == c.kind && w.index_name == c.index_name && w.catalog_signature == c.catalog_signature &&
           w.generation_id == c.generation_id && w.status == c.status && w.next_event_seq == c.next_event_seq &&
           w.base_frontier == c.base_frontier && w.segments == c.segments &&
           w.proven_empty_event_ranges == c.proven_empty_event_ranges &&
           w.compat_barrier_sst_id == c.compat_barrier_sst_id &&
           w.equal_lsn_conflict_count == c.equal_lsn_conflict_count;
}

// Ranges are half-open, so equal ends still count as inside: 3-5 lies in 0-5.
bool inside(const SearchEventRange& r, const SearchEventRange& owner) {
    return owner.start <= r.start && r.end <= owner.end;
}
// Touching is not overlapping: 0-5 and 5-8 share no event.
bool overlaps(const SearchEventRange& r, const SearchEventRange& owner) {
    return r.start < owner.end && owner.start < r.end;
}

// Some range of `entry` relates to some owned range by `rel` (all ranges when `every`).
template <class Rel>
bool relates(const SearchCoverage& entry, const std::vector<SearchEventRange>& owned, bool every, Rel rel) {
    // Each range is tested against one owned range at a time. That is enough because owned ranges
    // are merged: a range 2-8 over 0-5 and 5-10 is found inside the joined 0-10.
    auto one = [&](const SearchEventRange& x) {
        return std::any_of(owned.begin(), owned.end(), [&](const SearchEventRange& own) { return rel(x, own); });
    };
    return every ? std::all_of(entry.event_ranges.begin(), entry.event_ranges.end(), one)
                 : std::any_of(entry.event_ranges.begin(), entry.event_ranges.end(), one);
}

StorageResult<void> rebase_delta_run(const PhysicalSearchOutput& o, const SearchLsmState& c, SearchLsmState& r) {
    const SearchCompactionPlan& p = o.plan;
    const size_t j = p.first_segment, t = p.selected_descriptors.size();
    // Builds the kept front, the output, then what was added since. With first segment 2, four
    // selected and seven current segments, the result is 0 and 1, the output, and 6. This relies
    // on the captured segments still standing first in the current state.
    std::vector<SearchSegmentRef> segments(c.segments.begin(), c.segments.begin() + static_cast<ptrdiff_t>(j));
    if (o.segment) segments.push_back(*o.segment);
    segments.insert(segments.end(), c.segments.begin() + static_cast<ptrdiff_t>(j + t), c.segments.end());
    r.segments = std::move(segments);
    r.base_frontier = c.base_frontier;
    // With an output segment the events only move from several segments to one, so neither the
    // empty ranges nor the coverage changes.
    if (o.segment) return {};

    std::vector<SearchEventRange> empty = c.proven_empty_event_ranges;
    empty.insert(empty.end(), p.owned_ranges.begin(), p.owned_ranges.end());
    // Merged again because the run's events may touch ranges that were already proven empty.
    r.proven_empty_event_ranges = KORVEL_TRY(rebased_event_ownership(std::move(empty)));
    for (auto& entry : r.coverage) {
        // Needed because a test over all ranges is true for an entry that has none, which would
        // mark it proven empty below.
        if (entry.event_ranges.empty()) continue;
        // The whole entry lies in the emptied events, so its disposition can be replaced. An
        // output without a segment must carry an empty proof, which is read here without a test.
        if (relates(entry, p.owned_ranges, true, inside)) {
            entry.disposition = CoverageDisposition::proven_empty(kEmptyDeltaRunClassifier, *o.empty_proof);
            continue;
        }
        // Part of a segment's events would become proven empty while the rest stays owned by
        // the segment: no disposition says that.
        const bool segment = entry.disposition.kind == CoverageDisposition::Kind::Segment;
        // With 10-20 emptied, a Segment entry covering 5-8 and 12-15 is refused. One that covers
        // only 5-8 is left as it is.
        if (segment && relates(entry, p.owned_ranges, false, overlaps))
            return err(StorageError::precondition(
                "empty DeltaRun cannot split one Segment coverage entry across retained and proven-empty events"));
    }
    return {};
}

StorageResult<void> rebase_base_prefix(const PhysicalSearchOutput& o, const SearchLsmState& c, SearchLsmState& r) {
    const SearchCompactionPlan& p = o.plan;
    const SearchLsmState& s = p.state;
    if (p.first_segment != 0)
        return err(StorageError::invariant("BasePrefix Search-LSM compaction does not begin at segment zero"));
    // check_selection has tied this count to the length of the captured stack, so everything from
    // index `t` on was added after the plan.
    const size_t t = p.selected_descriptors.size();
    std::vector<SearchSegmentRef> segments;
    if (o.segment) segments.push_back(*o.segment);
    segments.insert(segments.end(), c.segments.begin() + static_cast<ptrdiff_t>(t), c.segments.end());
    r.segments = std::move(segments);
    // The new base covers all events below the captured frontier, not the current one, since later
    // events are in the segments kept behind it. Without an output there is no base and so no
    // frontier.
    r.base_frontier = o.segment ? std::optional<uint64_t>(s.next_event_seq) : std::nullopt;

    std::vector<SearchEventRange> empty;
    if (!o.segment) empty = p.owned_ranges;
    // Ranges added after the plan follow unmerged: they start at or after the captured frontier.
    const auto& now_empty = c.proven_empty_event_ranges;
    // Skips as many ranges as the captured state had: with two then and three now, only the third
    // is added. The skipped ones are covered by the new base or, for an empty output, are already
    // part of the owned ranges.
    empty.insert(empty.end(), now_empty.begin() + static_cast<ptrdiff_t>(s.proven_empty_event_ranges.size()),
                 now_empty.end());
    r.proven_empty_event_ranges = std::move(empty);

    for (auto& entry : r.coverage) {
        // With a frontier of 20, an entry ending at 20 is below it, while one with a range 15-25
        // is left alone because part of it came after the plan.
        const bool below = std::all_of(entry.event_ranges.begin(), entry.event_ranges.end(),
                                       [&](const SearchEventRange& x) { return x.end <= s.next_event_seq; });
        if (!below) continue;
        if (!o.segment) {
            entry.disposition = CoverageDisposition::proven_empty(kEmptyBaseClassifier, *o.empty_proof);
        } else if (entry.disposition.kind == CoverageDisposition::Kind::ProvenEmpty) {
            // The base now owns these events, and their ranges were dropped from the proven-empty
            // list above, so the entry has to name a segment again.
            entry.disposition = CoverageDisposition::segment();
        }
    }
    return {};
}

}  // namespace

StorageResult<SearchLsmState> rebase_prepared_output(const Manifest& manifest, const PhysicalSearchOutput& output,
                                                     const SearchLsmState& working) {
    const SearchCompactionPlan& p = output.plan;
    const SearchLsmState& s = p.state;
    const SearchLsmState& c = *KORVEL_TRY(current_state(manifest, s));
    // Comes before the rebase functions, which index the current segments by positions taken from
    // the captured state.
    KORVEL_TRY(compact::check_append_only_advance(s, c));
    KORVEL_TRY(check_selection(p));
    KORVEL_TRY(check_objects(manifest, output));
    KORVEL_TRY(validate_prepared_output(output));
    // `working` may carry rewritten coverage, but the segments and empty ranges below are taken
    // from the current state, so a difference in those would be lost.
    if (!same_except_coverage(working, c))
        return err(abandon("working state drifted outside a logical Nodes coverage rewrite"));

    // Starts from `working` and not from the current state, so that its rewritten coverage is
    // kept.
    SearchLsmState r = working;
    if (p.kind == SearchCompactionKind::DeltaRun) {
        KORVEL_TRY(rebase_delta_run(output, c, r));
    } else {
        KORVEL_TRY(rebase_base_prefix(output, c, r));
    }
    // Counted after the rebase because segments added since the plan count too. With a cap of 8, a
    // new base and eight later segments make 9, and the output is abandoned.
    const uint64_t kept = r.segments.size();
    if (kept > kAbsoluteSegmentCap || kept > p.hard_cap)
        return err(abandon("rebased generation '" + s.index_name + "' would retain " + std::to_string(kept) +
                           " segments above hard cap " + std::to_string(p.hard_cap)));
    return r;
}

}  // namespace korvel::search_lsm_compact
