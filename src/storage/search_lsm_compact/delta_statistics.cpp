/*
 * Adds up the statistics of a plan's selected segments in one pass. The index kind in the plan's
 * state picks which counters are summed, and each segment must carry statistics of that kind in
 * delta form. The first mismatch or overflow ends the call with an Invariant error, so no partial
 * sum is returned.
 */
#include "storage/search_lsm_compact/delta_statistics.h"

namespace korvel::search_lsm_compact {

namespace {

bool is_delta(const SearchStatValue& v) { return v.kind == SearchStatValue::Kind::Delta; }

}  // namespace

StorageResult<SearchSegmentStats> add_delta_statistics(const compact::SearchCompactionPlan& plan) {
    const auto& segments = plan.state.segments;
    // A plan built here never points past its stack; a hand-made one must not read past it.
    if (plan.first_segment > segments.size())
        return err(StorageError::invariant("Search-LSM selected segment range overflows"));
    // Signed sums, since a delta can lower a count: 5 and -2 add up to 3. Violations are a plain
    // unsigned count.
    int64_t live = 0, docs = 0, len = 0;
    uint64_t violations = 0;
    const bool text = plan.state.kind == SearchIndexKind::Text;
    for (size_t i = plan.first_segment; i < segments.size(); ++i) {
        const SearchSegmentStats& s = segments[i].stats;
        if (!text) {
            // The kind is tested before the value, so the vector field is looked at only in vector
            // statistics.
            if (s.kind != SearchSegmentStats::Kind::Vector || !is_delta(s.live_count))
                return err(StorageError::invariant("DeltaRun selected non-delta vector statistics"));
            if (__builtin_add_overflow(live, s.live_count.delta, &live))
                return err(StorageError::invariant("DeltaRun vector statistics overflow"));
            continue;
        }
        if (s.kind != SearchSegmentStats::Kind::Text || !is_delta(s.doc_count) || !is_delta(s.total_len))
            return err(StorageError::invariant("DeltaRun selected non-delta text statistics"));
        if (__builtin_add_overflow(docs, s.doc_count.delta, &docs))
            return err(StorageError::invariant("DeltaRun text doc statistics overflow"));
        if (__builtin_add_overflow(len, s.total_len.delta, &len))
            return err(StorageError::invariant("DeltaRun text length statistics overflow"));
        if (__builtin_add_overflow(violations, s.term_df_violation_count, &violations))
            return err(StorageError::invariant("DeltaRun text violations overflow"));
    }
    if (!text) return SearchSegmentStats::vector(SearchStatValue::of_delta(live));
    return SearchSegmentStats::text(SearchStatValue::of_delta(docs), SearchStatValue::of_delta(len), violations);
}

}  // namespace korvel::search_lsm_compact
