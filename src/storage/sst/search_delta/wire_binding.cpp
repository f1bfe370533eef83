/*
 * Decides whether a segment's footer belongs to the index state and segment reference that the
 * manifest holds. Identity is compared first, then the version table reference is checked on its
 * own, and last its statistics are matched with the segment's. Building a binding ends in the same
 * check, so a writer fails early on anything a reader would refuse.
 */
#include "storage/sst/search_delta/wire_binding.h"

namespace korvel::search_delta {

StorageResult<void> check_wire_binding(const SearchSegmentWireBinding& binding, const SearchLsmState& state,
                                       const SearchSegmentRef& segment) {
    const bool vector = segment.format == SearchSegmentFormat::VectorV6;
    if (!vector && segment.format != SearchSegmentFormat::TextV4)
        return err(StorageError::invariant("common delta footer can bind only VG6/FT4 segments"));
    // The kind follows from the segment's format, so a text segment listed under a vector index
    // fails below.
    const SearchIndexKind kind = vector ? SearchIndexKind::Vector : SearchIndexKind::Text;
    if (binding.version != SearchSegmentWireBinding::kVersion || state.kind != kind ||
        binding.generation_id != state.generation_id || binding.index_name != state.index_name ||
        binding.catalog_signature != state.catalog_signature || !(binding.segment == segment))
        return err(StorageError::invariant("search segment wire footer disagrees with manifest lineage"));
    const SearchVersionTableRef& t = binding.version_table;
    // Checks the reference against itself first; the comparison below then ties its totals to the
    // manifest.
    KORVEL_TRY(t.validate());
    if (t.record_count != segment.mutation_count || t.live_count != segment.live_payload_count ||
        t.suppress_count != segment.suppress_count || t.min_lsn != segment.min_lsn || t.max_lsn != segment.max_lsn)
        return err(StorageError::invariant("search segment wire footer disagrees with version-table statistics"));
    return {};
}

StorageResult<SearchSegmentWireBinding> build_wire_binding(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                           const SearchVersionTableRef& table) {
    // Every compared identity field is copied from the arguments, so failures come from a format
    // or kind mismatch or from the table.
    SearchSegmentWireBinding b;
    b.generation_id = state.generation_id;
    b.index_name = state.index_name;
    b.catalog_signature = state.catalog_signature;
    b.segment = segment;
    b.version_table = table;
    KORVEL_TRY(check_wire_binding(b, state, segment));
    return b;
}

}  // namespace korvel::search_delta
