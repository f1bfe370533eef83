// WriterSession::commit_batch: make the staged batch durable (WAL segment, manifest body, then
// the pointer, each create-only), and only then apply it in memory.
#include "storage/ingest/writer_session.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/wal/wal_segment.h"

namespace korvel {

namespace {
uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }
}  // namespace

StorageResult<std::optional<CommitOutcome>> WriterSession::commit_batch() {
    if (poisoned_) return err(StorageError::precondition(kPoisonedMessage));
    if (wal_list_.empty()) return std::optional<CommitOutcome>();

    const uint64_t seq = next_wal_seq_;
    const uint64_t last_lsn = wal_list_.back().lsn;
    const uint64_t count = wal_list_.size();

    auto durable = write_durably(seq, last_lsn);
    if (!durable.ok()) return err(std::move(durable).error());
    CommitOutcome outcome{durable->seq, last_lsn, count, durable->published.pointer.version};
    // The pointer exists: the batch is durable, and is applied and reported committed.
    KORVEL_TRY(apply_committed(std::move(*durable)));
    maybe_write_snapshot();
    return std::optional<CommitOutcome>(outcome);
}

// The segment is created before the body: if its name is taken, no body of this commit exists
// yet, so the collision retry can still claim the next manifest version.
StorageResult<WriterSession::Durable> WriterSession::write_durably(uint64_t seq,
                                                                   uint64_t last_lsn) {
    Manifest next = WalSegment::build(store_.paths, manifest_.manifest, identity_.writer_id,
                                      label_dict_, wal_list_, seq, last_lsn);
    auto written = wal::write_segment(store_, WalSegment{seq, wal_list_});
    if (!written.ok()) {
        if (written.error().is<storage_error::Precondition>()) {
            return collision_retry(seq, last_lsn);
        }
        return err(std::move(written).error());
    }
    ManifestPointer pointer = KORVEL_TRY(manifest::write_body(store_, identity_, manifest_, next));
    LoadedManifest published =
        KORVEL_TRY(manifest::publish_pointer(store_, identity_, manifest_, next, pointer));
    return Durable{seq, std::move(published)};
}

StorageResult<WriterSession::Durable> WriterSession::collision_retry(uint64_t failed_seq,
                                                                     uint64_t last_lsn) {
    auto listed = KORVEL_TRY(wal::list_segments(store_));
    uint64_t seq = listed.empty() ? saturating_inc(failed_seq) : saturating_inc(listed.back().seq);
    next_wal_seq_ = seq;
    auto attempt = [&]() -> StorageResult<Durable> {
        Manifest next = WalSegment::build(store_.paths, manifest_.manifest, identity_.writer_id,
                                          label_dict_, wal_list_, seq, last_lsn);
        ManifestPointer pointer =
            KORVEL_TRY(manifest::write_body(store_, identity_, manifest_, next));
        KORVEL_TRY(wal::write_segment(store_, WalSegment{seq, wal_list_}));
        LoadedManifest published =
            KORVEL_TRY(manifest::publish_pointer(store_, identity_, manifest_, next, pointer));
        return Durable{seq, std::move(published)};
    };
    auto result = attempt();
    if (!result.ok()) {
        next_wal_seq_ = failed_seq;
        poisoned_ = true;
    }
    return result;
}

StorageResult<void> WriterSession::apply_committed(Durable durable) {
    for (auto& w : mem_list_) memtable_.insert(std::move(w.key), MemEntry{w.lsn, std::move(w.record)});
    overlay_ = std::make_shared<const Memtable>();
    const bool had_node_writes = node_writes_;
    node_writes_ = false;
    next_wal_seq_ = saturating_inc(durable.seq);
    wal_list_.clear();
    mem_list_.clear();
    manifest_ = std::move(durable.published);
    // Previous node versions are not read here, so counts are recomputed on demand.
    if (had_node_writes) generation_->advance_without_counts();
    publish_memtable_view();
    return unique_->commit_pending();
}

void WriterSession::maybe_write_snapshot() {
    commits_since_snapshot_ = saturating_inc(commits_since_snapshot_);
    if (snapshot_every_ == 0 || commits_since_snapshot_ < snapshot_every_) return;
    uint64_t covered = 0;
    for (const auto& d : manifest_.manifest.wal_segments) covered = std::max(covered, d.last_lsn);
    auto body = MemtableSnapshot::encode(memtable_, covered, manifest_.manifest.wal_segments);
    // A failed snapshot never fails the commit: the counter stays, the next commit retries.
    if (!body.ok()) return;
    std::string key = store_.paths.join({memtable_snapshot_format::kObjectName});
    if (store_.store->put(key, *body, PutMode::overwrite()).ok()) commits_since_snapshot_ = 0;
}

}  // namespace korvel
