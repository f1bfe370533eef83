// What a compaction asks of the search store. The search store's own compaction fills these
// in; until then InterimSearchHooks answers that there is no search work, and refuses (with an
// invariant error) any manifest that already holds search state, so no pass can lose coverage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/compact/merge_row_sink.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/manifest/manifest.h"

namespace korvel::compact {

class SearchCompactionHooks {
public:
    virtual ~SearchCompactionHooks() = default;

    // Work detection of the driver: a legacy index that can become a base, or a due
    // search-index plan (a planning error counts as work).
    virtual StorageResult<bool> has_search_work(const Manifest& manifest) const = 0;
    // Some registered index needs work no current legacy object or build state covers.
    virtual StorageResult<bool> needs_index_build(const Manifest& manifest) const = 0;
    // The index builds an authoritative merge of `scope` feeds when an index build is wanted;
    // an error ends the pass before the merge starts. By default none.
    virtual StorageResult<MergeRowSinks> merge_row_sinks(const Manifest& basis, const std::string& scope) const;
    // The search outputs of a prepared pass: legacy rebuilds, due plans and the logical
    // rewrites, appended to `prepared` (whose Nodes outputs are already recorded).
    virtual StorageResult<void> prepare_search_outputs(const Manifest& basis, PreparedCompaction& prepared) const = 0;
    // Every Search-LSM state of the manifest is valid; the error's text names the broken rule.
    virtual StorageResult<void> validate_manifest(const Manifest& manifest) const = 0;
    // The digest of the coverage entries of one Nodes rewrite's inputs.
    virtual StorageResult<uint64_t> nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>& inputs) const = 0;
    // Replays a prepared physical output onto the index's current state.
    virtual StorageResult<SearchLsmState> rebase_prepared_output(const Manifest& current,
                                                                 const PhysicalSearchOutput& output,
                                                                 const SearchLsmState& state) const = 0;
    // The barrier object of a state, its canonical descriptor and the check of its footer.
    virtual StorageResult<std::string> encode_barrier_object(const SearchLsmState& state) const = 0;
    virtual SstDescriptor barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id, uint32_t level,
                                             const std::string& path, uint64_t length) const = 0;
    virtual StorageResult<void> verify_barrier_footer(const std::string& bytes, const SearchLsmState& state) const = 0;
};

// No search work; an invariant error for a manifest holding search state or index objects.
class InterimSearchHooks final : public SearchCompactionHooks {
public:
    StorageResult<bool> has_search_work(const Manifest& manifest) const override;
    StorageResult<bool> needs_index_build(const Manifest& manifest) const override;
    StorageResult<void> prepare_search_outputs(const Manifest& basis, PreparedCompaction& prepared) const override;
    StorageResult<void> validate_manifest(const Manifest& manifest) const override;
    StorageResult<uint64_t> nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>& inputs) const override;
    StorageResult<SearchLsmState> rebase_prepared_output(const Manifest& current, const PhysicalSearchOutput& output,
                                                         const SearchLsmState& state) const override;
    StorageResult<std::string> encode_barrier_object(const SearchLsmState& state) const override;
    SstDescriptor barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id, uint32_t level,
                                     const std::string& path, uint64_t length) const override;
    StorageResult<void> verify_barrier_footer(const std::string& bytes, const SearchLsmState& state) const override;
};

// The hooks a pass uses by default.
const SearchCompactionHooks& default_search_hooks();

}  // namespace korvel::compact
