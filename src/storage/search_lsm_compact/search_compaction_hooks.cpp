/*
 * Answers the compaction driver largely by delegating to the search store's functions and wrapping
 * their errors. What is decided here is whether a manifest has search work and how the outputs of
 * a pass are recorded. Preparation runs the physical plans first and then, given a store, the
 * logical rewrites; both write into the same PreparedCompaction, and the second step builds on
 * what the first recorded there.
 */
#include "storage/search_lsm_compact/search_compaction_hooks.h"

#include <algorithm>
#include <set>

#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_compact/accept_output.h"
#include "storage/search_lsm_compact/coverage_digest.h"
#include "storage/search_lsm_compact/index_build.h"
#include "storage/search_lsm_compact/legacy_rebuild.h"
#include "storage/search_lsm_compact/plan_physical.h"
#include "storage/search_lsm_compact/rebase_output.h"
#include "storage/search_lsm_compact/search_outputs.h"

namespace korvel::search_lsm_compact {

namespace {

// Returns 0 for a manifest without Nodes tables. With Nodes tables at max_lsn 40 and 75 and an
// index table at 90 the answer is 75, because other kinds are skipped.
uint64_t newest_nodes_lsn(const Manifest& m) {
    uint64_t newest = 0;
    for (const auto& d : m.ssts)
        if (d.kind == SstKind::Nodes) newest = std::max(newest, d.max_lsn);
    return newest;
}

// The build record a full base rewrite leaves: the index's build signature at the basis'
// newest Nodes LSN. None for an index the catalog no longer declares.
std::optional<SearchIndexBuildState> base_build_state(const Manifest& basis, const SearchLsmState& s) {
    SearchIndexBuildState b;
    b.kind = search_lsm::index_sst_kind(s.kind);
    b.name = s.index_name;
    b.max_node_lsn = newest_nodes_lsn(basis);
    if (s.kind == SearchIndexKind::Vector) {
        // The vector signature is computed from the schema's labels as well as the descriptor, the
        // text signature from the descriptor alone. In both branches a missing descriptor ends the
        // function before a signature exists.
        const VectorIndexDescriptor* d = search_lsm::first_vector_index(basis, s.index_name);
        if (!d) return std::nullopt;
        b.catalog_signature = search_lsm::vector_catalog_signature(basis.schema.labels, *d);
    } else {
        const TextIndexDescriptor* d = search_lsm::first_text_index(basis, s.index_name);
        if (!d) return std::nullopt;
        b.catalog_signature = search_lsm::text_catalog_signature(*d);
    }
    return b;
}

}  // namespace

SearchLsmCompactionHooks::SearchLsmCompactionHooks(PlanRunner runner, env::Lookup env,
                                                   std::optional<NamespaceStore> store)
    : runner_(std::move(runner)), env_(std::move(env)), store_(std::move(store)) {}

StorageResult<bool> SearchLsmCompactionHooks::has_search_work(const Manifest& manifest) const {
    const uint64_t newest = newest_nodes_lsn(manifest);
    // A declared index that is current in its older format settles the question before the policy
    // is read or any plan is made.
    for (const auto& v : manifest.vector_indexes)
        if (search_lsm::legacy_index_is_current(manifest, SearchIndexKind::Vector, v.name, newest)) return true;
    for (const auto& t : manifest.text_indexes)
        if (search_lsm::legacy_index_is_current(manifest, SearchIndexKind::Text, t.name, newest)) return true;
    // A broken setting must not hide due work: detection falls back to the defaults.
    auto policy = search_lsm::SearchLsmCompactionPolicy::from_env(env_);
    const auto plans = plan_physical(manifest, policy ? *policy : search_lsm::SearchLsmCompactionPolicy{});
    return !plans.ok() || !plans->empty();
}

StorageResult<bool> SearchLsmCompactionHooks::needs_index_build(const Manifest& manifest) const {
    // The qualified name selects the free function. Unqualified, the name would find this member
    // again and the call would recurse. The same holds for the two forwarding methods further
    // down.
    return search_lsm_compact::needs_index_build(manifest);
}

StorageResult<compact::MergeRowSinks> SearchLsmCompactionHooks::merge_row_sinks(const Manifest& basis,
                                                                                const std::string& scope) const {
    return legacy_build_sinks(basis, scope, env_);
}

StorageResult<void> SearchLsmCompactionHooks::prepare_search_outputs(const Manifest& basis,
                                                                     compact::PreparedCompaction& prepared) const {
    // Has to come first: run the other way round, the rewrites would judge the indexes by tables
    // that this step is about to replace.
    KORVEL_TRY(prepare_plan_outputs(basis, prepared));
    if (store_) KORVEL_TRY(rewrite_search_outputs(*store_, basis, prepared));
    return {};
}

StorageResult<void> SearchLsmCompactionHooks::prepare_plan_outputs(const Manifest& basis,
                                                                   compact::PreparedCompaction& prepared) const {
    // This return precedes the policy read, so a broken setting does not fail a pass that has no
    // runner.
    if (!runner_) return {};
    const auto policy = KORVEL_TRY(search_lsm::SearchLsmCompactionPolicy::from_env(env_));
    auto plans = KORVEL_TRY(plan_physical(basis, policy));
    // An index rebuilt by this pass's node merge gets its new object; its old segments go.
    const std::set<compact::IndexKey> rebuilt(prepared.rebuilt_legacy_indexes.begin(),
                                              prepared.rebuilt_legacy_indexes.end());
    // Matching uses kind and name together. If the pass rebuilt the vector index "a", plans for a
    // text index also called "a" stay.
    std::erase_if(plans, [&](const compact::SearchCompactionPlan& p) {
        return rebuilt.count({p.state.kind, p.state.index_name}) > 0;
    });
    if (plans.empty()) return {};
    auto outputs = KORVEL_TRY(runner_(basis, plans));
    // The whole batch is checked before the first output is recorded, so a refused output leaves
    // `prepared` as this method found it.
    for (const auto& out : outputs) KORVEL_TRY(accept_prepared_output(basis, out));
    for (auto& out : outputs) {
        prepared.removed_sst_ids.insert(prepared.removed_sst_ids.end(), out.replaced.begin(), out.replaced.end());
        // An output without a descriptor only removes its inputs; nothing takes their place in the
        // table list.
        if (out.descriptor) prepared.added_ssts.push_back(*out.descriptor);
        // Only a base rewrite leaves a build record. A DeltaRun output adds none, and neither does
        // a base whose index has gone from the catalog.
        if (out.plan.kind == SearchCompactionKind::BasePrefix) {
            if (auto b = base_build_state(basis, out.plan.state)) prepared.base_build_states.push_back(std::move(*b));
        }
        // The move comes last because the lines above still read the plan, the descriptor and the
        // replaced ids from `out`.
        prepared.physical_outputs.push_back(std::move(out));
    }
    return {};
}

StorageResult<void> SearchLsmCompactionHooks::validate_manifest(const Manifest& manifest) const {
    // The search store has its own error type, so only the display text is carried over into the
    // storage error.
    if (auto valid = search_lsm::validate_manifest(manifest); !valid)
        return err(StorageError::invariant(valid.error().display()));
    return {};
}

StorageResult<uint64_t> SearchLsmCompactionHooks::nodes_coverage_rewrite_digest(
    const std::vector<SearchCoverage>& inputs) const {
    return search_lsm_compact::nodes_coverage_rewrite_digest(inputs);
}

StorageResult<SearchLsmState> SearchLsmCompactionHooks::rebase_prepared_output(
    const Manifest& current, const compact::PhysicalSearchOutput& output, const SearchLsmState& state) const {
    return search_lsm_compact::rebase_prepared_output(current, output, state);
}

StorageResult<std::string> SearchLsmCompactionHooks::encode_barrier_object(const SearchLsmState& state) const {
    auto bytes = search_lsm::encode_barrier_object(state);
    if (!bytes) return err(StorageError::invariant(bytes.error().display()));
    return std::move(bytes).value();
}

SstDescriptor SearchLsmCompactionHooks::barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id,
                                                           uint32_t level, const std::string& path,
                                                           uint64_t length) const {
    return search_lsm::barrier_descriptor(state, id, level, path, length);
}

StorageResult<void> SearchLsmCompactionHooks::verify_barrier_footer(const std::string& bytes,
                                                                    const SearchLsmState& state) const {
    if (auto checked = search_lsm::verify_barrier_footer(state, bytes); !checked)
        return err(StorageError::invariant(checked.error().display()));
    return {};
}

}  // namespace korvel::search_lsm_compact
