/*
 * Runs one compaction pass under the compaction lock and fills a report of it. A planning check on
 * the captured manifest decides whether anything needs doing; without work the pass ends with a
 * fresh look at the session's version. Otherwise the prepared result goes to the session's install
 * callback, which turns it into a new manifest state. A failure at any step returns early through
 * KORVEL_TRY, and the lock is released with the scope.
 */
#include "storage/compact/compaction_driver.h"

#include <map>
#include <thread>

#include "core/query_deadline.h"
#include "storage/compact/cancellable_lock.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/leveled_plan.h"

namespace korvel::compact {

namespace {

// A leveled plan for some table group of the basis.
bool tables_have_work(const Manifest& m, const LevelSizing& sizing, bool force_wanted) {
    // Groups hold pointers into m.ssts, so the manifest must outlive this map and stay unchanged.
    std::map<std::pair<SstKind, std::string>, TableGroup> groups;
    std::map<std::string, bool> node_scopes;
    for (const auto& d : m.ssts) {
        if (d.kind == SstKind::Nodes || d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv)
            groups[{d.kind, d.scope}].push_back(&d);
        if (d.kind == SstKind::Nodes) node_scopes[d.scope] = true;
    }
    // The forced plan is asked for only while the manifest has at most one Nodes scope; with two
    // or more, ordinary leveled planning alone decides.
    const bool force = node_scopes.size() < 2 && force_wanted;
    for (const auto& [key, group] : groups) {
        if (key.first != SstKind::Nodes) {
            if (pick_leveled_inputs(group, sizing.base_bytes, sizing.ratio)) return true;
        } else if (plan_leveled(group, sizing.base_bytes, sizing.ratio, scope_properties(m.schema, key.second), force)) {
            return true;
        }
    }
    return false;
}

}  // namespace

StorageResult<CompactionReport> run_compaction(CompactionSession& session, std::mutex& compaction_lock,
                                               const CancelToken* cancel, const SearchCompactionHooks& hooks) {
    const std::unique_lock<std::mutex> pass = KORVEL_TRY(lock_unless_cancelled(compaction_lock, cancel));
    const CompactionBasis basis = KORVEL_TRY(session.capture_basis());
    const Manifest& m = basis.state.manifest;
    CompactionReport report;
    report.manifest_version_before = m.version;
    report.l0_before = max_l0_per_table(m);
    LevelSizing sizing{base_bytes_from_env(), level_ratio_from_env()};

    // The second hook runs only when the first finds no search work, because the || stops early.
    const bool work = KORVEL_TRY(hooks.has_search_work(m)) ||
                      tables_have_work(m, sizing, KORVEL_TRY(hooks.needs_index_build(m)));
    if (!work) {
        // Other writers may have committed since the basis was captured, so the closing figures
        // are asked for again instead of copied from m.
        auto [version, l0] = KORVEL_TRY(session.version_and_l0());
        report.manifest_version_after = version;
        report.l0_after = l0;
        return report;
    }
    sizing = LevelSizing{base_bytes_from_env(), level_ratio_from_env()};
    PreparedCompaction prepared = KORVEL_TRY(prepare_compaction(basis, sizing, hooks, cancel));
    if (cancel && cancel->cancelled()) return err(StorageError::precondition(kCancelledMessage));
    // From the install on the pass runs to its end, whatever the calling thread's limits say.
    const query_deadline::Scope uncancellable(query_deadline::Limits{});
    // Lets work waiting for the writer mutex go first.
    std::this_thread::yield();
    auto installed = KORVEL_TRY(session.install(
        [&](const LoadedManifest& current, const WriterIdentity& writer) -> StorageResult<InstallOutcome> {
            // The prepared result is moved out here, so the session must call this callback no
            // more than once.
            return install_prepared(std::move(prepared), current, writer, basis.store, hooks);
        }));
    const InstallOutcome& out = installed.first;
    report.manifest_version_after = out.state.manifest.version;
    report.l0_after = installed.second;
    report.source_ssts_removed = out.source_ssts_removed;
    report.new_ssts_written = out.new_ssts_written;
    report.bloom_sidecars_written = out.bloom_sidecars_written;
    report.applied = out.source_ssts_removed != 0;
    return report;
}

}  // namespace korvel::compact
