#include "storage/ingest/committer.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/protocol/segment_successor.h"
#include "storage/wal/wal_segment.h"

namespace korvel {

Committer::Committer(NamespaceStore store, WriterIdentity identity, uint64_t next_wal_seq,
                     uint64_t snapshot_every)
    : store_(std::move(store)),
      identity_(identity),
      next_wal_seq_(next_wal_seq),
      snapshot_every_(snapshot_every) {}

StorageResult<void> Committer::check_usable() const {
    if (poisoned_) return err(StorageError::precondition(kPoisonedMessage));
    return {};
}

StorageResult<Committer::Durable> Committer::write(const LoadedManifest& base,
                                                   const LabelDict& label_dict,
                                                   const std::vector<WalRecord>& records) {
    const uint64_t seq = next_wal_seq_;
    const uint64_t last_lsn = records.back().lsn;
    // One encoding of the records serves the digest, the segment and a retry.
    auto body = KORVEL_TRY(wal::encode_segment(WalSegment{seq, records}));
    auto durable = write_at(base, label_dict, seq, last_lsn, *body);
    if (durable.ok()) next_wal_seq_ = saturating_inc(durable->seq);
    return durable;
}

// The segment is created before the body: if its name is taken, no body of this commit exists
// yet, so the collision retry can still claim the next manifest version.
StorageResult<Committer::Durable> Committer::write_at(const LoadedManifest& base,
                                                      const LabelDict& label_dict, uint64_t seq,
                                                      uint64_t last_lsn, std::string_view body) {
    Manifest next = manifest::after_segment_body(store_.paths, base.manifest, identity_.writer_id,
                                                 label_dict, body, seq, last_lsn);
    auto written = wal::write_encoded_segment(store_, seq, body);
    if (!written.ok()) {
        if (written.error().is<storage_error::Precondition>()) {
            return collision_retry(base, label_dict, seq, last_lsn, body);
        }
        return err(std::move(written).error());
    }
    ManifestPointer pointer = KORVEL_TRY(manifest::write_body(store_, identity_, base, next));
    LoadedManifest published =
        KORVEL_TRY(manifest::publish_pointer(store_, identity_, base, next, pointer));
    return Durable{seq, std::move(published)};
}

StorageResult<Committer::Durable> Committer::collision_retry(const LoadedManifest& base,
                                                             const LabelDict& label_dict,
                                                             uint64_t failed_seq,
                                                             uint64_t last_lsn,
                                                             std::string_view body) {
    auto listed = KORVEL_TRY(wal::list_segments(store_));
    uint64_t seq = listed.empty() ? saturating_inc(failed_seq) : saturating_inc(listed.back().seq);
    next_wal_seq_ = seq;
    auto attempt = [&]() -> StorageResult<Durable> {
        Manifest next = manifest::after_segment_body(store_.paths, base.manifest,
                                                     identity_.writer_id, label_dict, body, seq,
                                                     last_lsn);
        ManifestPointer pointer = KORVEL_TRY(manifest::write_body(store_, identity_, base, next));
        KORVEL_TRY(wal::write_encoded_segment(store_, seq, body));
        LoadedManifest published =
            KORVEL_TRY(manifest::publish_pointer(store_, identity_, base, next, pointer));
        return Durable{seq, std::move(published)};
    };
    auto result = attempt();
    if (!result.ok()) {
        next_wal_seq_ = failed_seq;
        poisoned_ = true;
    }
    return result;
}

void Committer::after_commit(const Memtable& memtable, const Manifest& manifest) {
    commits_since_snapshot_ = saturating_inc(commits_since_snapshot_);
    if (snapshot_every_ == 0 || commits_since_snapshot_ < snapshot_every_) return;
    uint64_t covered = 0;
    for (const auto& d : manifest.wal_segments) covered = std::max(covered, d.last_lsn);
    auto body = MemtableSnapshot::encode(memtable, covered, manifest.wal_segments);
    // A failed snapshot never fails the commit: the counter stays, the next commit retries.
    if (!body.ok()) return;
    std::string key = store_.paths.join({memtable_snapshot_format::kObjectName});
    if (store_.store->put(key, *body, PutMode::overwrite()).ok()) commits_since_snapshot_ = 0;
}

}  // namespace korvel
