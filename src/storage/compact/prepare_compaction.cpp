/*
 * Plans and carries out the merges that a basis manifest calls for, and gathers their results in
 * one PreparedCompaction. Tables are grouped by kind and scope, then the Nodes groups are handled,
 * then forward edges, then inverse edges. The search hooks add their outputs last, because they
 * rely on the node rewrites already recorded. An error returns at once, so the caller never gets a
 * partly filled record.
 */
#include "storage/compact/prepare_compaction.h"

#include <algorithm>
#include <map>

#include "storage/compact/cpu_task.h"
#include "storage/compact/edge_merge.h"
#include "storage/compact/leveled_plan.h"
#include "storage/compact/node_output.h"
#include "storage/compact/source_fetch.h"

namespace korvel::compact {

namespace {

using ScopeMap = std::map<std::string, TableGroup>;

// A null token means the pass cannot be cancelled.
StorageResult<void> check_cancel(const CancelToken* cancel) {
    if (cancel && cancel->cancelled()) return err(StorageError::precondition(kCancelledMessage));
    return {};
}

}  // namespace

StorageResult<PreparedCompaction> prepare_compaction(const CompactionBasis& basis, const LevelSizing& sizing,
                                                     const SearchCompactionHooks& hooks, const CancelToken* cancel) {
    const Manifest& m = basis.state.manifest;
    // A writer at epoch 4 facing a manifest at epoch 5 stops here as fenced, before any table is
    // read. Equal epochs go on.
    if (basis.writer.epoch < m.epoch) return err(StorageError(storage_error::Fenced{basis.writer.epoch, m.epoch}));
    ScopeMap nodes, fwd, inv;
    for (const auto& d : m.ssts) {
        // The groups hold pointers into the basis manifest, which must therefore stay unchanged
        // until this function returns.
        if (d.kind == SstKind::Nodes) nodes[d.scope].push_back(&d);
        if (d.kind == SstKind::EdgesFwd) fwd[d.scope].push_back(&d);
        if (d.kind == SstKind::EdgesInv) inv[d.scope].push_back(&d);
    }
    // With two or more scopes no single merge sees every node, so the hook is not even asked and
    // no index build is wanted.
    const bool single_scope = nodes.size() < 2;
    const bool index_build_wanted = single_scope && KORVEL_TRY(hooks.needs_index_build(m));

    PreparedCompaction p;
    p.basis_schema = m.schema;
    p.basis_vector_indexes = m.vector_indexes;
    p.basis_text_indexes = m.text_indexes;
    p.basis_search_states = m.search_lsm;
    p.basis_manifest_version = m.version;
    const auto dictionary = m.label_dict.names();

    for (const auto& [scope, group] : nodes) {
        // A scope the schema does not know keeps its name and gets no properties.
        LabelDef label{scope, {}};
        if (auto it = m.schema.labels.find(scope); it != m.schema.labels.end()) label = it->second;
        const std::vector<PropertyDef> properties = scope_properties(m.schema, scope);
        auto plan = plan_leveled(group, sizing.base_bytes, sizing.ratio, properties, index_build_wanted);
        if (!plan) continue;
        if (plan->inputs.size() == 1) {
            const SstDescriptor& only = *plan->inputs[0];
            // When the access bundle is all that is out of date, the rows can stay as they are and
            // the merge is skipped. A side-car upgrade or an index build has to read the rows, so
            // it takes the full path below.
            if (!access_bundle_current(only) && !needs_sidecar_upgrade(only, properties) && !index_build_wanted) {
                KORVEL_TRY(check_cancel(cancel));
                SstDescriptor replaced = KORVEL_TRY(
                    run_cpu_task([&] { return replace_access_bundle(basis.store, only, label.properties); }));
                // The same id is listed as removed and comes back in the added descriptor, because
                // the repaired table keeps its id.
                p.removed_sst_ids.push_back(only.id);
                p.nodes_rewrites.push_back(NodesRewrite{{only}, replaced});
                p.added_ssts.push_back(std::move(replaced));
                continue;
            }
        }
        // Tombstones may be dropped only under this condition. Otherwise an older row in a deeper
        // level or another scope could become visible again.
        const bool authoritative = single_scope && plan->reaches_bottom;
        NodeMergeJob job;
        uint64_t max_lsn = 0;
        for (const auto* d : plan->inputs) {
            KORVEL_TRY(check_cancel(cancel));
            job.inputs.push_back(NodeMergeInput{KORVEL_TRY(fetch_source_sst(basis.store, *d)), d->min_key});
            max_lsn = std::max(max_lsn, d->max_lsn);
        }
        job.label = label;
        job.properties = properties;
        job.schema = m.schema;
        job.label_dictionary = dictionary;
        job.scope = scope;
        job.output_id = uuid::new_v7();
        job.drop_tombstones = authoritative;
        // Only a merge that sees every node of the namespace may rebuild an index from it.
        if (authoritative && index_build_wanted) job.sinks = KORVEL_TRY(hooks.merge_row_sinks(m, scope));
        // Copied before `job` is moved into the merge, since the upload must use the same id.
        const uuid::Bytes output_id = job.output_id;
        KORVEL_TRY(check_cancel(cancel));
        NodeMergeOutput merged = KORVEL_TRY(run_cpu_task([&] { return merge_node_ssts(std::move(job)); }));
        // Taken out of `merged` so that each sink is finished and freed before the table's upload
        // begins.
        MergeRowSinks sinks = std::move(merged.sinks);
        const IndexBuildTarget target{basis.store, &m, plan->output_level, max_lsn};
        for (auto& sink : sinks) {
            KORVEL_TRY(check_cancel(cancel));
            KORVEL_TRY(sink->finish(target, p));
            sink.reset();  // its spool goes before the next build starts
        }
        NodesRewrite rewrite;
        for (const auto* d : plan->inputs) rewrite.inputs.push_back(*d);
        // An authoritative merge whose inputs hold nothing but tombstones ends with no rows:
        // nothing is uploaded, `output` stays empty and the inputs are still removed. A merge that
        // keeps tombstones cannot come out empty, so zero rows there would mean lost data.
        if (merged.table.row_count == 0) {
            if (!authoritative)
                return err(StorageError::invariant("non-authoritative node compaction produced an empty output"));
        } else {
            KORVEL_TRY(check_cancel(cancel));
            NodeOutput out = KORVEL_TRY(
                write_node_output(basis.store, plan->output_level, scope, output_id, max_lsn, std::move(merged)));
            if (out.bloom_written) ++p.bloom_sidecars_written;
            rewrite.output = out.descriptor;
            p.added_ssts.push_back(std::move(out.descriptor));
        }
        for (const auto* d : plan->inputs) p.removed_sst_ids.push_back(d->id);
        p.nodes_rewrites.push_back(std::move(rewrite));
    }

    for (const bool inverse : {false, true}) {
        for (const auto& [edge_type, group] : inverse ? inv : fwd) {
            auto plan = pick_leveled_inputs(group, sizing.base_bytes, sizing.ratio);
            if (!plan) continue;
            KORVEL_TRY(check_cancel(cancel));
            EdgeRewrite r = KORVEL_TRY(rewrite_edges(basis.store, m.schema, edge_type, inverse, *plan));
            for (const auto& id : r.replaced) p.removed_sst_ids.push_back(id);
            // An edge rewrite may have no output; its replaced ids are recorded as removed all the
            // same.
            if (r.output) p.added_ssts.push_back(std::move(*r.output));
            if (r.bloom_written) ++p.bloom_sidecars_written;
        }
    }

    KORVEL_TRY(hooks.prepare_search_outputs(m, p));
    // This looks at the basis manifest, not at the result, and a pass that rewrote only edges
    // skips it.
    if (!p.nodes_rewrites.empty()) {
        if (auto v = hooks.validate_manifest(m); !v.ok())
            return err(StorageError::invariant("cannot prepare a Nodes rewrite from invalid Search-LSM state: " +
                                               v.error().message()));
    }
    return p;
}

}  // namespace korvel::compact
