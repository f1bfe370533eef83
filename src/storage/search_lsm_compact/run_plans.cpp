/*
 * Turns the due plans of one pass into uploaded objects and the output records that name them.
 * Base plans go to one rewrite call as a group, delta plans are merged one after another, and both
 * paths end in the same upload step. The first error ends the run, and the outputs gathered so far
 * are not returned.
 */
#include "storage/search_lsm_compact/run_plans.h"

#include "storage/search_lsm_compact/base_rewrite.h"
#include "storage/search_lsm_compact/text_delta_run.h"
#include "storage/spool/spooled_object.h"

namespace korvel::search_lsm_compact {

StorageResult<void> upload_prepared(const NamespaceStore& ns, PreparedSearchRun& run) {
    // A run without a descriptor has no object to store, so it succeeds here and its output still
    // travels on.
    if (!run.output.descriptor) return {};
    if (!run.file.valid()) return err(StorageError::invariant("prepared search output has no object file"));
    SpooledObject object;
    // The run gives up its file here; afterwards the runner uses only its output.
    object.files.push_back(std::move(run.file));
    object.len = run.length;
    return SpooledObject::upload(std::move(object), *ns.store,
                                 object_location(ns.paths, run.output.descriptor->path));
}

PlanRunner plan_runner(NamespaceStore ns, env::Lookup env) {
    // The closure owns its store handle and environment, so it does not depend on the caller's
    // copies staying alive.
    return [ns = std::move(ns), env = std::move(env)](const Manifest& basis,
                                                      const std::vector<compact::SearchCompactionPlan>& plans)
               -> StorageResult<std::vector<compact::PhysicalSearchOutput>> {
        std::vector<compact::PhysicalSearchOutput> outputs;
        // Every full base of the pass comes from one read of the Nodes tables, ahead of the
        // DeltaRuns.
        std::vector<compact::SearchCompactionPlan> bases;
        for (const auto& plan : plans)
            if (plan.kind == compact::SearchCompactionKind::BasePrefix) bases.push_back(plan);
        if (!bases.empty()) {
            auto runs = KORVEL_TRY(rewrite_bases(basis, bases, ns, env));
            for (auto& run : runs) {
                KORVEL_TRY(upload_prepared(ns, run));
                outputs.push_back(std::move(run.output));
            }
        }
        // Delta outputs follow the base outputs, so the order of the result can differ from that
        // of `plans`.
        for (const auto& plan : plans) {
            if (plan.kind != compact::SearchCompactionKind::DeltaRun) continue;
            PreparedSearchRun run = plan.state.kind == SearchIndexKind::Vector
                                        ? KORVEL_TRY(merge_vector_delta_run(plan, basis, ns, env))
                                        : KORVEL_TRY(merge_text_delta_run(plan, basis, ns, env));
            KORVEL_TRY(upload_prepared(ns, run));
            outputs.push_back(std::move(run.output));
        }
        return outputs;
    };
}

}  // namespace korvel::search_lsm_compact
