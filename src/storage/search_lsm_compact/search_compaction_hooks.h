// What the compaction driver asks of the search store, answered by search-index compaction:
// work detection, the index-build question, planning and checking of the search outputs, the
// replay of each onto the manifest at install, and the barrier of a rebased state.
#pragma once

#include <functional>
#include <vector>

#include "core/env.h"
#include "storage/compact/search_hooks.h"
#include "storage/namespace_store.h"

namespace korvel::search_lsm_compact {

// Carries out the due plans of a pass on its basis: one prepared output per plan it ran.
using PlanRunner = std::function<StorageResult<std::vector<compact::PhysicalSearchOutput>>(
    const Manifest& basis, const std::vector<compact::SearchCompactionPlan>& plans)>;

// Stateless apart from its settings; safe to share between passes.
class SearchLsmCompactionHooks final : public compact::SearchCompactionHooks {
public:
    // Without a runner a pass prepares no search output (the plans are still reported as work).
    // The compaction policy is read through `env` on every call. Without `store` a pass adopts
    // no older index object and re-adopts no barrier.
    explicit SearchLsmCompactionHooks(PlanRunner runner = {}, env::Lookup env = env::process(),
                                      std::optional<NamespaceStore> store = std::nullopt);

    // A legacy index that can become a base, or a due plan; a planning error counts as work
    // (the prepare phase plans again and reports it).
    StorageResult<bool> has_search_work(const Manifest& manifest) const override;
    // Never fails.
    StorageResult<bool> needs_index_build(const Manifest& manifest) const override;
    // The older-format vector and text builds of every declared index.
    StorageResult<compact::MergeRowSinks> merge_row_sinks(const Manifest& basis,
                                                          const std::string& scope) const override;
    // Plans on the basis (a policy or planning error fails the pass), runs the plans of indexes
    // the pass did not rebuild, checks each output against the basis and records it in
    // `prepared` (with the build record of a full base rewrite); then the logical rewrites of
    // indexes left without a generation.
    StorageResult<void> prepare_search_outputs(const Manifest& basis,
                                               compact::PreparedCompaction& prepared) const override;
    // The search store's refusal as an Invariant carrying its display text.
    StorageResult<void> validate_manifest(const Manifest& manifest) const override;
    StorageResult<uint64_t> nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>& inputs) const override;
    StorageResult<SearchLsmState> rebase_prepared_output(const Manifest& current,
                                                         const compact::PhysicalSearchOutput& output,
                                                         const SearchLsmState& state) const override;
    // Encoder and footer-check failures become Invariants carrying their display text.
    StorageResult<std::string> encode_barrier_object(const SearchLsmState& state) const override;
    SstDescriptor barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id, uint32_t level,
                                     const std::string& path, uint64_t length) const override;
    StorageResult<void> verify_barrier_footer(const std::string& bytes, const SearchLsmState& state) const override;

private:
    StorageResult<void> prepare_plan_outputs(const Manifest& basis, compact::PreparedCompaction& prepared) const;

    PlanRunner runner_;
    env::Lookup env_;
    std::optional<NamespaceStore> store_;
};

}  // namespace korvel::search_lsm_compact
