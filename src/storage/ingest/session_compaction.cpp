/*
 * Gives a compaction access to the writer session under its mutex. Each call takes the lock anew
 * and gives up when cancelled, so the session may move on between capturing a basis and installing
 * the result.
 */
#include "storage/ingest/session_compaction.h"

#include "storage/compact/cancellable_lock.h"
#include "storage/compact/leveled_plan.h"

namespace korvel {

StorageResult<compact::CompactionBasis> SessionCompaction::capture_basis() {
    const std::unique_lock<std::mutex> lock = KORVEL_TRY(compact::lock_unless_cancelled(mu_, cancel_));
    return compact::CompactionBasis{session_.manifest_state(), session_.store(), session_.identity()};
}

StorageResult<std::pair<uint64_t, uint64_t>> SessionCompaction::version_and_l0() {
    const std::unique_lock<std::mutex> lock = KORVEL_TRY(compact::lock_unless_cancelled(mu_, cancel_));
    const Manifest& m = session_.manifest_state().manifest;
    return std::pair<uint64_t, uint64_t>(m.version, compact::max_l0_per_table(m));
}

StorageResult<std::pair<compact::InstallOutcome, uint64_t>> SessionCompaction::install(const Install& install) {
    const std::unique_lock<std::mutex> lock = KORVEL_TRY(compact::lock_unless_cancelled(mu_, cancel_));
    // Carries the full outcome out of the callback, since the session hands back only the manifest
    // state. A failure, such as a poisoned session that never runs the callback, returns before it
    // is dereferenced.
    std::optional<compact::InstallOutcome> outcome;
    KORVEL_TRY(session_.install_prepared_compaction(
        [&](const LoadedManifest& current, const uuid::Bytes&) -> StorageResult<LoadedManifest> {
            outcome = KORVEL_TRY(install(current, session_.identity()));
            return outcome->state;
        }));
    // Counted after the install and under the same lock, so the number describes the manifest just
    // installed.
    return std::pair<compact::InstallOutcome, uint64_t>(std::move(*outcome),
                                                        compact::max_l0_per_table(session_.manifest_state().manifest));
}

}  // namespace korvel
