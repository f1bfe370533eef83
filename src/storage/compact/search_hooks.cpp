/*
 * Answers compaction's questions about search indexes for a store that has none. The interim
 * checks of a manifest share one helper, which fails on any search state or search-index table;
 * when it passes, they report no work. Operations that need a real index state fail outright with
 * the same message, except for the barrier descriptor, which is merely filled in from its
 * arguments.
 */
#include "storage/compact/search_hooks.h"

namespace korvel::compact {

namespace {

constexpr const char* kNoSearchCompaction =
    "compaction met search-index state, which this build cannot carry through a pass";

// Search states or search-index objects: compacting around them could lose their coverage.
StorageResult<void> refuse_search_state(const Manifest& m) {
    if (!m.search_lsm.empty()) return err(StorageError::invariant(kNoSearchCompaction));
    // An empty `search_lsm` is not enough: an index table listed without a state is refused as
    // well.
    for (const auto& d : m.ssts) {
        if (d.kind == SstKind::VectorGraph || d.kind == SstKind::TextIndex)
            return err(StorageError::invariant(kNoSearchCompaction));
    }
    return {};
}

}  // namespace

StorageResult<MergeRowSinks> SearchCompactionHooks::merge_row_sinks(const Manifest&, const std::string&) const {
    // An empty list lets the merge run without feeding any index build.
    return MergeRowSinks{};
}

StorageResult<bool> InterimSearchHooks::has_search_work(const Manifest& manifest) const {
    // The check comes first, so `false` is returned only for a manifest free of search state;
    // otherwise the caller gets an error.
    KORVEL_TRY(refuse_search_state(manifest));
    return false;
}

StorageResult<bool> InterimSearchHooks::needs_index_build(const Manifest& manifest) const {
    KORVEL_TRY(refuse_search_state(manifest));
    return false;
}

StorageResult<void> InterimSearchHooks::prepare_search_outputs(const Manifest& basis, PreparedCompaction&) const {
    return refuse_search_state(basis);
}

StorageResult<void> InterimSearchHooks::validate_manifest(const Manifest& manifest) const {
    return refuse_search_state(manifest);
}

StorageResult<uint64_t> InterimSearchHooks::nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>&) const {
    return err(StorageError::invariant(kNoSearchCompaction));
}

StorageResult<SearchLsmState> InterimSearchHooks::rebase_prepared_output(const Manifest&, const PhysicalSearchOutput&,
                                                                         const SearchLsmState&) const {
    return err(StorageError::invariant(kNoSearchCompaction));
}

StorageResult<std::string> InterimSearchHooks::encode_barrier_object(const SearchLsmState&) const {
    return err(StorageError::invariant(kNoSearchCompaction));
}

SstDescriptor InterimSearchHooks::barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id,
                                                     uint32_t level, const std::string& path,
                                                     uint64_t length) const {
    SstDescriptor d;
    d.id = id;
    // Every kind other than Text is recorded as VectorGraph. Fields not set here, such as the row
    // count and LSNs, keep their defaults.
    d.kind = state.kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
    d.scope = state.index_name;
    d.level = level;
    d.path = path;
    d.size_bytes = length;
    return d;
}

StorageResult<void> InterimSearchHooks::verify_barrier_footer(const std::string&, const SearchLsmState&) const {
    return err(StorageError::invariant(kNoSearchCompaction));
}

const SearchCompactionHooks& default_search_hooks() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid as a default argument.
    static const InterimSearchHooks hooks;
    return hooks;
}

}  // namespace korvel::compact
