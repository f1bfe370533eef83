// One compaction pass: basis copied under the writer mutex, work planned without it, the
// prepare phase run without any session lock, the result installed under the writer mutex.
// The pass holds the compaction lock from start to end, so two passes never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/cancel.h"
#include "core/error.h"
#include "storage/compact/compaction_report.h"
#include "storage/compact/install_prepared.h"
#include "storage/compact/prepare_compaction.h"
#include "storage/compact/search_hooks.h"

namespace korvel::compact {

// The writer session as a pass sees it. Each call takes and releases the writer mutex itself.
class CompactionSession {
public:
    virtual ~CompactionSession() = default;
    // A copy of the committed state, the store and the writer's identity.
    virtual StorageResult<CompactionBasis> capture_basis() = 0;
    // The committed manifest's version and its largest level-0 group.
    virtual StorageResult<std::pair<uint64_t, uint64_t>> version_and_l0() = 0;
    // Runs `install` on the committed state; on success the session takes the state it
    // returns. Then reports the largest level-0 group of the session's manifest.
    using Install = std::function<StorageResult<InstallOutcome>(const LoadedManifest& current,
                                                                const WriterIdentity& writer)>;
    virtual StorageResult<std::pair<InstallOutcome, uint64_t>> install(const Install& install) = 0;
};

// `cancel` is honoured only until the install starts: from then on the pass runs to its end,
// so a cancelled caller never leaves the session out of step with the store.
StorageResult<CompactionReport> run_compaction(CompactionSession& session, std::mutex& compaction_lock,
                                               const CancelToken* cancel = nullptr,
                                               const SearchCompactionHooks& hooks = default_search_hooks());

}  // namespace korvel::compact
