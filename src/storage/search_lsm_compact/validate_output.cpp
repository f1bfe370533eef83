/*
 * Checks run in a fixed order and the first broken rule is returned: the plan's identity, then
 * whether descriptor and segment come as a pair, then one of two branches. With an object, the
 * pair must match the plan, and a base's counts or a DeltaRun's statistics must add up. Without
 * one, a non-zero proof is needed, and a DeltaRun's source statistics must also cancel out. All
 * inputs come from the output value and the plan inside it.
 */
#include "storage/search_lsm_compact/validate_output.h"

#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm_compact/delta_statistics.h"

namespace korvel::search_lsm_compact {

namespace {

using compact::PhysicalSearchOutput;
using compact::SearchCompactionKind;
using compact::SearchCompactionPlan;

constexpr const char* kBinding = "prepared physical Search-LSM output descriptor/segment binding is inconsistent";

// Text uses one format for both roles, so the plan's kind decides only for vectors.
SearchSegmentFormat expected_format(const SearchCompactionPlan& p) {
    if (p.state.kind == SearchIndexKind::Text) return SearchSegmentFormat::TextV4;
    return p.kind == SearchCompactionKind::BasePrefix ? SearchSegmentFormat::VectorV5Base
                                                      : SearchSegmentFormat::VectorV6;
}

// Descriptor and segment are held against the plan as well as each other, since a pair that agrees
// with itself could still belong to another index, role or LSN range.
bool binding_holds(const SearchCompactionPlan& p, const SstDescriptor& d, const SearchSegmentRef& s) {
    const auto role = p.kind == SearchCompactionKind::BasePrefix ? SearchSegmentRole::Base : SearchSegmentRole::Delta;
    return s.sst_id == d.id && d.kind == search_lsm::index_sst_kind(p.state.kind) && d.scope == p.state.index_name &&
           s.role == role && s.format == expected_format(p) && s.event_ranges == p.owned_ranges &&
           s.min_lsn == d.min_lsn && s.max_lsn == d.max_lsn && d.row_count == s.mutation_count;
}

// The install finds the state to rebase by `key` and removes `replaced`: both must say what
// the plan says, or the output would be replayed onto another index or drop other objects.
bool names_its_plan(const PhysicalSearchOutput& o) {
    if (o.key != compact::index_key(o.plan.state)) return false;
    // Equal sizes keep the index below in range. The comparison is by position, so the right ids
    // in another order fail.
    if (o.replaced.size() != o.plan.selected_descriptors.size()) return false;
    for (size_t i = 0; i < o.replaced.size(); ++i)
        if (o.replaced[i] != o.plan.selected_descriptors[i].id) return false;
    return true;
}

// The deltas are signed, so text sources adding 3 and removing 3 documents count as zero here if
// their lengths cancel too and no violation was counted.
bool all_zero(const SearchSegmentStats& s) {
    if (s.kind == SearchSegmentStats::Kind::Vector) return s.live_count.delta == 0;
    return s.doc_count.delta == 0 && s.total_len.delta == 0 && s.term_df_violation_count == 0;
}

}  // namespace

StorageResult<void> validate_prepared_output(const PhysicalSearchOutput& output) {
    const SearchCompactionPlan& plan = output.plan;
    if (!names_its_plan(output))
        return err(StorageError::invariant(
            "prepared physical Search-LSM output does not name its plan's index and selection"));
    // Once this holds, testing the descriptor alone is enough to dereference both.
    if (output.descriptor.has_value() != output.segment.has_value()) return err(StorageError::invariant(kBinding));
    if (output.descriptor) {
        if (output.empty_proof)
            return err(StorageError::invariant("physical Search-LSM payload unexpectedly also carries an empty proof"));
        const SstDescriptor& d = *output.descriptor;
        const SearchSegmentRef& s = *output.segment;
        if (!binding_holds(plan, d, s)) return err(StorageError::invariant(kBinding));
        if (plan.kind == SearchCompactionKind::BasePrefix) {
            // binding_holds already tied row_count to mutation_count, so a base of 10 rows needs
            // 10 live payloads and no suppression.
            if (d.row_count != s.live_payload_count || s.suppress_count != 0)
                return err(StorageError::invariant("prepared full base contains non-live operations"));
            return {};
        }
        const SearchSegmentStats sum = KORVEL_TRY(add_delta_statistics(plan));
        if (!(s.stats == sum))
            return err(StorageError::invariant(
                "prepared DeltaRun statistics do not equal the authenticated source sum"));
        return {};
    }
    if (!output.empty_proof || *output.empty_proof == 0)
        return err(StorageError::invariant("empty physical Search-LSM output lacks a non-zero winner proof"));
    // The zero-sum rule below is for DeltaRuns alone: their statistics are changes, which would be
    // lost when the sources are replaced by nothing.
    if (plan.kind == SearchCompactionKind::BasePrefix) return {};
    const SearchSegmentStats sum = KORVEL_TRY(add_delta_statistics(plan));
    if (!all_zero(sum))
        return err(StorageError::invariant("empty DeltaRun output would discard non-zero authenticated statistics"));
    return {};
}

}  // namespace korvel::search_lsm_compact
