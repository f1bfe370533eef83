#include "storage/ingest/committer.h"

#include <algorithm>
#include <utility>

#include "core/query_deadline.h"
#include "core/saturating.h"
#include "core/runtime/fetch_pool.h"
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

namespace {

using manifest::outcome_unknown;
// A refusal that proves our body is not, and will never be, the one published at its version.
bool body_refused(const StorageError& e) { return manifest::commit_refused(e); }

}  // namespace

StorageResult<void> Committer::check_usable() const {
    if (poisoned_) return err(StorageError::precondition(kPoisonedMessage));
    return {};
}

void Committer::abandon() {
    if (unfinished_) poisoned_ = true;
}

StorageError Committer::unless_unfinished(StorageError e) const {
    return unfinished_ ? outcome_unknown(e) : std::move(e);
}

StorageResult<Committer::Durable> Committer::write(const LoadedManifest& base,
                                                   const LabelDict& label_dict,
                                                   const std::vector<WalRecord>& records) {
    return write(base, label_dict, records.back().lsn,
                 [&](uint64_t seq) { return wal::encode_segment(WalSegment{seq, records}); });
}

StorageResult<Committer::Durable> Committer::write(const LoadedManifest& base,
                                                   const LabelDict& label_dict, uint64_t last_lsn,
                                                   const EncodeSegment& encode) {
    const uint64_t seq = next_wal_seq_;
    // One encoding of the records serves the digest, the segment and a retry.
    auto body = KORVEL_TRY(encode(seq));
    // A store that links the spooled body into place flushes it whole after the last check, one
    // wait no check can cut: most of it is written back here first, in pieces a cancel can cut.
    if (store_.store->puts_files_in_place()) KORVEL_TRY(body.write_back());
    // The last point a cancelled commit stops at with nothing written. From here it runs to its
    // end: cut between the durable writes and the pointer, it would leave an unfinished commit
    // that only this same batch may retry, and a write staged meanwhile would poison the session.
    KORVEL_TRY(query_deadline::check());
    bool same_attempt = false;
    if (unfinished_ && unfinished_->seq == seq && unfinished_->base_version == base.pointer.version) {
        auto same = unfinished_->segment.same_as(body);
        if (!same.ok()) return err(outcome_unknown(same.error()));
        same_attempt = *same;
    }
    if (unfinished_ && !same_attempt) {
        // The earlier batch may still be published by the next writer's claim, and this one
        // would have to take its version: only a reopen tells which state is committed.
        poisoned_ = true;
        return err(StorageError::precondition(kPoisonedMessage));
    }
    auto durable = write_at(base, label_dict, seq, last_lsn, body);
    if (durable.ok()) {
        next_wal_seq_ = saturating_inc(durable->seq);
        unfinished_.reset();
    }
    return durable;
}

// The segment and the body are independent until the pointer names them, so both are written,
// each flushed, at once; the pointer follows only once both are durable. A body never becomes
// the state unless its segments hold this batch: a claim checks every segment a body adds
// before adopting it, so a body whose segment is missing or another writer's is inert.
StorageResult<Committer::Durable> Committer::write_at(const LoadedManifest& base,
                                                      const LabelDict& label_dict, uint64_t seq,
                                                      uint64_t last_lsn, const SegmentBody& body) {
    const bool fresh = !unfinished_;
    if (fresh) {
        unfinished_ = Unfinished{seq, base.pointer.version, body,
                                 manifest::after_segment_digest(store_.paths, base.manifest,
                                                                identity_.writer_id, label_dict,
                                                                body.xxh3(), seq, last_lsn)};
    }
    // The pointer object is known once the body's digest is: it is written and flushed beside
    // the segment and the body, and only made visible (published) once both are durable.
    auto encoded =
        manifest::encode_body(store_, identity_, base, unfinished_->next, &wal_list_text_, &sst_list_text_);
    std::optional<StorageResult<std::string>> written;
    std::optional<StorageResult<ManifestPointer>> pointer;
    std::optional<StoreResult<std::unique_ptr<PreparedCreate>>> prepared;
    enum class Task { Segment, Body, Pointer };
    Task tasks[3] = {Task::Segment, Task::Body};
    size_t count = 2;
    if (store_.store->prepares_ahead()) tasks[count++] = Task::Pointer;
    FetchPool::shared().run(count, count, [&](size_t i) {
        switch (tasks[i]) {
            case Task::Segment: written = wal::write_segment_body(store_, seq, body); break;
            case Task::Body:
                pointer = encoded.ok() ? manifest::store_body(store_, identity_, base,
                                                              unfinished_->next, *encoded)
                                       : StorageResult<ManifestPointer>(err(encoded.error()));
                break;
            case Task::Pointer:
                if (encoded.ok()) prepared = manifest::prepare_pointer(store_, encoded->pointer);
                break;
        }
        return true;
    });
    // A pointer that names an equal body already stored carries that body's digest instead.
    PreparedCreate* ready = nullptr;  // none: a plain create-only put
    if (prepared && prepared->ok() && pointer->ok() && **pointer == encoded->pointer) {
        ready = prepared->value().get();
    }

    if (!written->ok()) {
        StorageError failed = std::move(*written).error();
        if (failed.is<storage_error::Precondition>()) {
            // The name is taken: by an earlier attempt of this batch (same bytes), or by another
            // writer.
            auto ours = body.stored_at(*store_.store, store_.paths.wal_segment_path(seq));
            if (!ours.ok()) {
                failed = std::move(ours).error();
            } else if (!*ours) {
                if (!fresh) {
                    return err(outcome_unknown(StorageError::invariant(
                        "WAL segment " + std::to_string(seq) + " no longer holds this batch")));
                }
                unfinished_.reset();
                if (pointer->ok()) KORVEL_TRY(drop_inert_body((*pointer)->manifest_path));
                return collision_retry(base, label_dict, seq, last_lsn, body);
            } else {
                written.reset();  // our own segment: go on with the body
            }
        }
        if (written) {
            // A body that may exist may still be adopted should the segment exist after all;
            // with the segment surely absent, our body is withdrawn and the failure is plain.
            const bool no_body =
                fresh && (pointer->ok() ? withdraw_body(seq, (*pointer)->manifest_path)
                                        : body_refused(pointer->error()));
            if (!no_body) return err(outcome_unknown(failed));
            unfinished_.reset();
            return err(std::move(failed));
        }
    }
    if (!pointer->ok()) {
        if (body_refused(pointer->error())) {
            unfinished_.reset();
            return err(std::move(*pointer).error());
        }
        return err(outcome_unknown(pointer->error()));
    }
    return publish(base, **pointer, ready);
}

StorageResult<void> Committer::drop_inert_body(const std::string& body_key) {
    // It names a segment that does not hold this batch, so no claim adopts it; removed so the
    // retry can take its version. A failure leaves nothing this session can settle.
    auto removed = store_.store->remove(body_key);
    if (removed.ok() || removed.error().kind == ObjectStoreError::Kind::NotFound) return {};
    poisoned_ = true;
    return err(StorageError(std::move(removed).error()));
}

bool Committer::withdraw_body(uint64_t seq, const std::string& body_key) {
    auto segment = store_.store->head(store_.paths.wal_segment_path(seq));
    if (segment.ok() || segment.error().kind != ObjectStoreError::Kind::NotFound) return false;
    auto removed = store_.store->remove(body_key);
    return removed.ok() || removed.error().kind == ObjectStoreError::Kind::NotFound;
}

StorageResult<Committer::Durable> Committer::publish(const LoadedManifest& base,
                                                     const ManifestPointer& pointer,
                                                     PreparedCreate* prepared) {
    Manifest& next = unfinished_->next;
    // Writes the hint too, unsynced, once the pointer (the commit point) exists.
    auto published = manifest::create_pointer(store_, identity_, base, pointer, prepared);
    if (!published.ok()) {
        if (!body_refused(published.error())) return err(outcome_unknown(published.error()));
        // The slot may hold this very attempt's pointer: an earlier answer was lost, or the
        // next writer's claim adopted our body. Then the batch is committed.
        auto own = manifest::find_own_pointer(store_, pointer, next);
        if (!own.ok()) return err(outcome_unknown(own.error()));
        if (*own) return Durable{unfinished_->seq, std::move(**own)};
        unfinished_.reset();
        return err(std::move(published).error());
    }
    // Published: the attempt is over (the caller forgets it), so its manifest moves into the
    // state rather than being copied.
    PutResult& created = published.value();
    return Durable{unfinished_->seq,
                   manifest::build_sst_level_index(pointer, std::move(created.e_tag),
                                                   std::move(created.version), std::move(next))};
}

StorageResult<Committer::Durable> Committer::collision_retry(const LoadedManifest& base,
                                                             const LabelDict& label_dict,
                                                             uint64_t failed_seq,
                                                             uint64_t last_lsn,
                                                             const SegmentBody& body) {
    auto listed = KORVEL_TRY(wal::list_segments(store_));
    uint64_t seq = listed.empty() ? saturating_inc(failed_seq) : saturating_inc(listed.back().seq);
    next_wal_seq_ = seq;
    auto attempt = [&]() -> StorageResult<Durable> {
        Manifest next = manifest::after_segment_digest(store_.paths, base.manifest,
                                                       identity_.writer_id, label_dict, body.xxh3(),
                                                       seq, last_lsn);
        ManifestPointer pointer = KORVEL_TRY(manifest::write_body(store_, identity_, base, next));
        KORVEL_TRY(wal::write_segment_body(store_, seq, body));
        LoadedManifest published =
            KORVEL_TRY(manifest::publish_pointer(store_, identity_, base, next, pointer));
        return Durable{seq, std::move(published)};
    };
    auto result = attempt();
    if (!result.ok()) {
        next_wal_seq_ = failed_seq;
        poisoned_ = true;
        // The body is written first, so any other failure may leave it to a claim's adoption.
        if (!body_refused(result.error())) return err(outcome_unknown(result.error()));
    }
    return result;
}

void Committer::after_commit(const Memtable& memtable, const Manifest& manifest) {
    commits_since_snapshot_ = saturating_inc(commits_since_snapshot_);
    if (snapshot_every_ == 0 || commits_since_snapshot_ < snapshot_every_) return;
    uint64_t covered = 0;
    for (const auto& d : manifest.wal_segments) covered = std::max(covered, d.last_lsn);
    auto body = MemtableSnapshot::encode(memtable, covered, manifest.wal_segments.to_vector());
    // A failed snapshot never fails the commit: the counter stays, the next commit retries.
    if (!body.ok()) return;
    std::string key = store_.paths.join({memtable_snapshot_format::kObjectName});
    if (store_.store->put(key, *body, PutMode::overwrite()).ok()) commits_since_snapshot_ = 0;
}

}  // namespace korvel
