// WriterSession::commit_batch: make the staged batch durable (WAL segment, manifest body, then
// the pointer, each create-only), and only then apply it in memory.
#include "core/write_records.h"
#include "storage/ingest/writer_session.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/wal/wal_segment.h"
#include "storage/protocol/segment_successor.h"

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
    std::optional<std::vector<NodeDelta>> deltas;
    std::optional<ClaimDelta> claims;
    if (node_writes_) {
        deltas = node_deltas();
        claims = compute_claim_delta(*generation_->property_map(), *overlay_, memtable_,
                                     label_dict_.names());
    }

    auto durable = write_durably(seq, last_lsn);
    if (!durable.ok()) return err(std::move(durable).error());
    CommitOutcome outcome{durable->seq, last_lsn, count, durable->published.pointer.version};
    // The pointer exists: the batch is durable, and is applied and reported committed.
    KORVEL_TRY(apply_committed(std::move(*durable), claims, deltas));
    maybe_write_snapshot();
    return std::optional<CommitOutcome>(outcome);
}

// The segment is created before the body: if its name is taken, no body of this commit exists
// yet, so the collision retry can still claim the next manifest version.
StorageResult<WriterSession::Durable> WriterSession::write_durably(uint64_t seq,
                                                                   uint64_t last_lsn) {
    // One encoding of the staged records serves the digest, the segment and a retry.
    auto body = KORVEL_TRY(wal::encode_segment(WalSegment{seq, wal_list_}));
    Manifest next = manifest::after_segment_body(store_.paths, manifest_.manifest,
                                                identity_.writer_id, label_dict_, *body, seq,
                                                last_lsn);
    auto written = wal::write_encoded_segment(store_, seq, *body);
    if (!written.ok()) {
        if (written.error().is<storage_error::Precondition>()) {
            return collision_retry(seq, last_lsn, *body);
        }
        return err(std::move(written).error());
    }
    ManifestPointer pointer = KORVEL_TRY(manifest::write_body(store_, identity_, manifest_, next));
    LoadedManifest published =
        KORVEL_TRY(manifest::publish_pointer(store_, identity_, manifest_, next, pointer));
    return Durable{seq, std::move(published)};
}

StorageResult<WriterSession::Durable> WriterSession::collision_retry(uint64_t failed_seq,
                                                                     uint64_t last_lsn,
                                                                     std::string_view body) {
    auto listed = KORVEL_TRY(wal::list_segments(store_));
    uint64_t seq = listed.empty() ? saturating_inc(failed_seq) : saturating_inc(listed.back().seq);
    next_wal_seq_ = seq;
    auto attempt = [&]() -> StorageResult<Durable> {
        Manifest next = manifest::after_segment_body(store_.paths, manifest_.manifest,
                                                    identity_.writer_id, label_dict_, body, seq,
                                                    last_lsn);
        ManifestPointer pointer =
            KORVEL_TRY(manifest::write_body(store_, identity_, manifest_, next));
        KORVEL_TRY(wal::write_encoded_segment(store_, seq, body));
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

std::optional<std::vector<NodeDelta>> WriterSession::node_deltas() const {
    auto cache = generation_->count_cache(generation_->generation());
    if (!cache || !cache->current()) return std::nullopt;
    std::vector<NodeId> ids;
    std::vector<NodeDelta> deltas;
    for (auto it = overlay_->begin(); it != overlay_->first_edge(); ++it) {
        ids.push_back(it->first.id);
        NodeDelta d;
        if (!it->second.is_tombstone()) {
            auto rec = NodeWriteRecord::from_json(*it->second.record);
            if (!rec.ok()) return std::nullopt;
            d.new_exists = true;
            for (uint32_t l : rec->labels) {
                const std::string* name = label_dict_.name_of(l);
                if (name == nullptr) return std::nullopt;  // staged node references unknown label id
                d.labels.insert(*name);
            }
        }
        deltas.push_back(std::move(d));
    }
    // The previous versions, all at once, from the committed state.
    auto previous = unbound_snapshot().batch_lookup_nodes("", ids);
    if (!previous.ok()) return std::nullopt;
    for (size_t i = 0; i < ids.size(); ++i) {
        if ((*previous)[i]) deltas[i].previous = std::move((*previous)[i]->labels);
    }
    return deltas;
}

StorageResult<void> WriterSession::apply_committed(
    Durable durable, const std::optional<ClaimDelta>& claims,
    const std::optional<std::vector<NodeDelta>>& deltas) {
    for (auto& w : mem_list_) memtable_.insert(std::move(w.key), MemEntry{w.lsn, std::move(w.record)});
    overlay_ = std::make_shared<const Memtable>();
    const bool had_node_writes = node_writes_;
    node_writes_ = false;
    next_wal_seq_ = saturating_inc(durable.seq);
    wal_list_.clear();
    mem_list_.clear();
    manifest_ = std::move(durable.published);
    if (had_node_writes) generation_->advance_after_commit(claims, deltas);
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
