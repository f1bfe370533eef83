// The session side of a flush, a compaction install and a schema change: the order of commit, freeze, build
// and install, and what is restored or reset around them.
#include "storage/ingest/writer_session.h"

#include "core/memory_return.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel {

StorageResult<LoadedManifest> WriterSession::flush(const FlushFn& build_and_commit) {
    KORVEL_TRY(commit_batch());
    // The previous flush's memtable is gone before another is frozen: at most one is pending.
    memtable_release_.wait();
    // Freeze: the live memtable restarts empty; the published view still shows the frozen
    // entries to snapshots until the flushed tables are installed.
    Memtable frozen = versions_.freeze();
    auto committed = build_and_commit(versions_.manifest(), identity().writer_id, frozen);
    if (!committed.ok()) {
        // Nothing can have been written since the freeze (the writer mutex is held).
        versions_.restore(std::move(frozen));
        // The store may be a version ahead of this session: every later commit would fail as
        // a lost race, so the session says to reopen instead.
        if (committed.error().is<storage_error::CommitOutcomeUnknown>()) committer_.poison();
        return err(std::move(committed).error());
    }
    versions_.install_flushed(*committed);
    // Freeing millions of entries takes a while; the caller need not wait for it. The build's
    // temporaries are freed by now too: what both leave in the allocator goes back to the system.
    const size_t entries = frozen.size();
    memtable_release_.run("freeing a flushed memtable",
                          [m = std::make_shared<Memtable>(std::move(frozen)), entries]() mutable {
                              m.reset();
                              return_free_memory_after(entries);
                          });
    prune_caches();
    // Committed: an index that cannot settle refuses its later use instead.
    (void)constraints_.flushed();
    return std::move(*committed);
}

StorageResult<LoadedManifest> WriterSession::install_prepared_compaction(const InstallFn& install) {
    // A poisoned session does not know its own committed state: nothing is installed on it.
    if (committer_.poisoned()) return err(StorageError::precondition(kPoisonedMessage));
    auto committed = install(versions_.manifest(), identity().writer_id);
    if (!committed.ok()) {
        // The store may be a version ahead of this session (see flush).
        if (committed.error().is<storage_error::CommitOutcomeUnknown>()) committer_.poison();
        return err(std::move(committed).error());
    }
    versions_.install(*committed);
    prune_caches();
    return std::move(*committed);
}

StorageResult<LoadedManifest> WriterSession::install_schema_change(const InstallFn& commit,
                                                                   SchemaChange change) {
    if (committer_.poisoned()) return err(StorageError::precondition(kPoisonedMessage));
    auto committed = commit(versions_.manifest(), identity().writer_id);
    if (!committed.ok()) {
        if (committed.error().is<storage_error::CommitOutcomeUnknown>()) committer_.poison();
        return err(std::move(committed).error());
    }
    versions_.install(*committed);
    if (change == SchemaChange::Drop) prune_caches();
    versions_.generation_state()->advance();
    // Committed: an index that cannot be emptied refuses its later use instead.
    if (change == SchemaChange::Create) (void)constraints_.index()->clear();
    return std::move(*committed);
}

StorageResult<LoadedManifest> WriterSession::commit_schema_change(const Manifest& next, SchemaChange change) {
    return install_schema_change(
        [&](const LoadedManifest& current, const uuid::Bytes&) {
            return manifest::commit(store(), identity(), current, next);
        },
        change);
}

}  // namespace korvel
