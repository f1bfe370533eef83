// The session side of a flush and of a compaction install: the order of commit, freeze, build
// and install, and what is restored or reset around them.
#include "storage/ingest/writer_session.h"

namespace korvel {

StorageResult<LoadedManifest> WriterSession::flush(const FlushFn& build_and_commit) {
    KORVEL_TRY(commit_batch());
    // Freeze: the live memtable restarts empty; the published view still shows the frozen
    // entries to snapshots until the flushed tables are installed.
    Memtable frozen = std::move(memtable_);
    memtable_ = Memtable();
    auto committed = build_and_commit(manifest_, identity_.writer_id, frozen);
    if (!committed.ok()) {
        // Nothing can have been written since the freeze (the writer mutex is held).
        memtable_ = std::move(frozen);
        publish_memtable_view();
        return err(std::move(committed).error());
    }
    manifest_ = *committed;
    publish_memtable_view();
    // The map indexes memtable nodes, and the memtable is now empty.
    generation_->reset_property_map();
    KORVEL_TRY(unique_->retain_complete());
    return std::move(*committed);
}

StorageResult<LoadedManifest> WriterSession::install_prepared_compaction(const InstallFn& install) {
    auto committed = KORVEL_TRY(install(manifest_, identity_.writer_id));
    manifest_ = committed;
    return committed;
}

}  // namespace korvel
