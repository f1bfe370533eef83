// WriterSession: the single writer of one namespace. It owns what is not yet durable (the staged
// batch), what is durable but unflushed (the memtable), the writer's identity and epoch, and the
// manifest state the next commit builds on.
//
// Not internally locked: every call must be made while the caller holds the client's writer
// mutex, so session operations never overlap. What snapshots share (the published memtable view,
// the pending overlay, the unique index, the generation state) is either replaced by swapping
// shared handles or guarded by its own lock, so readers on other threads need no session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/read/generation_state.h"
#include "storage/memtable/wal_entry.h"
#include "storage/manifest/label_dict.h"
#include "storage/memtable/memtable.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/namespace_store.h"
#include "storage/read/snapshot.h"
#include "storage/recovery/open_and_recover.h"
#include "storage/unique_index/mem_unique_index.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

// The result of a non-empty commit.
struct CommitOutcome {
    uint64_t seq = 0;               // WAL sequence number used
    uint64_t last_lsn = 0;          // LSN of the batch's last write
    uint64_t count = 0;             // writes committed
    uint64_t manifest_version = 0;  // version the commit published
};

// The answer of a unique-key reservation.
struct UniqueCheck {
    enum class Kind { Taken, Free, NoKey };
    Kind kind = Kind::NoKey;
    NodeId holder;  // Taken only
};

// A node found for a value by a batch lookup: committed or staged.
struct ResolvedNode {
    NodeId id;
    std::vector<std::string> labels;
    PropertyMap properties;
    uint64_t lsn = 0;
};

// The message of every commit of a poisoned session.
inline constexpr const char* kPoisonedMessage =
    "writer session poisoned by a prior terminal commit failure; drop and reopen";

class WriterSession {
public:
    explicit WriterSession(RecoveredState state);

    // Opens the namespace: recovery (bootstrap or epoch claim, snapshot, WAL replay), then the
    // node counts the tables' statistics can give while nothing is unflushed.
    static StorageResult<std::unique_ptr<WriterSession>> open(const NamespaceStore& store);

    // ---- Staging. Each takes the next LSN (consumed even on failure) and returns it.
    // A node upsert interns its label names, writes the label ids ascending without repeats and
    // the current schema version, then records the node in the unique index. A caller that
    // writes outside the schema's versioning (the Python direct writes) passes its own version.
    StorageResult<uint64_t> upsert_node(const NodeId& id, const std::vector<std::string>& labels,
                                        PropertyMap properties,
                                        std::optional<uint64_t> schema_version = std::nullopt);
    StorageResult<uint64_t> tombstone_node(const NodeId& id);
    // Records the schema's current version unless the caller gives one, as for nodes.
    StorageResult<uint64_t> upsert_edge(const std::string& edge_type, const NodeId& src,
                                        const NodeId& dst, PropertyMap properties,
                                        std::optional<uint64_t> schema_version = std::nullopt);
    StorageResult<uint64_t> tombstone_edge(const std::string& edge_type, const NodeId& src,
                                           const NodeId& dst);
    // The next LSN, advanced (saturating at 2^64-1).
    uint64_t take_lsn();
    // Stages one encoded write in the WAL list, the memtable list and the pending overlay, or in
    // none of them (Invariant when the entry cannot be encoded).
    StorageResult<void> stage_write(WalEntry entry);
    // Drops the staged batch and rolls the unique index back. LSNs are not reused.
    StorageResult<void> discard_pending();

    // ---- Commit: WAL segment, manifest body, pointer; then apply. Nothing for an empty batch.
    StorageResult<std::optional<CommitOutcome>> commit_batch();

    // ---- Unique constraints. Memory first; when it cannot decide, one scan of the label
    // (committed and staged) builds the constraint's complete map.
    StorageResult<UniqueCheck> reserve_unique_keys(const std::string& label,
                                                   std::vector<std::pair<std::string, Value>> pairs,
                                                   const std::optional<NodeId>& exclude);
    // MERGE over string values of one unique property: the holder of each value (committed, then
    // overridden by the staged batch), aligned with the values; seeds the constraint's map.
    StorageResult<std::vector<std::optional<ResolvedNode>>> reserve_unique_keys_batch(
        const std::string& label, const std::string& property,
        const std::vector<std::string>& values);

    // ---- Read snapshots. Both must be dropped before the session is used for another write.
    // The committed state, bound to the current generation.
    Snapshot snapshot() const;
    // The committed state plus the staged batch as an overlay (the committed snapshot when
    // nothing is staged). With a staged node write it answers unique owners through the index
    // and is not bound to a generation: its reads must not be kept as the generation's truth.
    Snapshot snapshot_with_pending() const;

    // ---- Flush and compaction install. The flush builder commits the next manifest from the
    // frozen memtable and returns the committed state; the session commits its batch first,
    // restores the memtable if the builder fails, and installs the state if it succeeds.
    using FlushFn = std::function<StorageResult<LoadedManifest>(
        const LoadedManifest& current, const uuid::Bytes& writer_id, const Memtable& frozen)>;
    StorageResult<LoadedManifest> flush(const FlushFn& build_and_commit);
    using InstallFn = std::function<StorageResult<LoadedManifest>(const LoadedManifest& current,
                                                                   const uuid::Bytes& writer_id)>;
    StorageResult<LoadedManifest> install_prepared_compaction(const InstallFn& install);

    // ---- What snapshots and callers read.
    MemtableView memtable_view() const { return published_; }
    MemtableView pending_overlay() const { return overlay_; }
    const Memtable& memtable() const { return memtable_; }
    const LoadedManifest& manifest_state() const { return manifest_; }
    const NamespaceStore& store() const { return store_; }
    const WriterIdentity& identity() const { return identity_; }
    const LabelDict& label_dict() const { return label_dict_; }
    std::shared_ptr<MemUniqueIndex> unique_index() const { return unique_; }
    std::shared_ptr<GenerationState> generation_state() const { return generation_; }
    // Replaces the published view with a copy of the current memtable.
    void publish_memtable_view();

    uint64_t next_lsn() const { return next_lsn_; }
    uint64_t next_wal_seq() const { return next_wal_seq_; }
    uint64_t highest_lsn_seen() const { return highest_lsn_seen_; }
    uint64_t replayed_count() const { return replayed_count_; }
    bool snapshot_applied() const { return snapshot_applied_; }
    uint64_t snapshot_every() const { return snapshot_every_; }
    uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }
    bool poisoned() const { return poisoned_; }
    bool has_node_writes() const { return node_writes_; }
    size_t staged_count() const { return wal_list_.size(); }
    // The staged WAL list: LSNs and encoded entries in staging order.
    const std::vector<WalRecord>& staged_records() const { return wal_list_; }
    // Largest count of level-0 tables sharing one (kind, scope); 0 when none.
    uint64_t l0_depth() const;
    // Every edge type the session knows (schema, memtable, staged batch, edge tables), ascending.
    std::vector<std::string> edge_type_names() const;

private:
    struct StagedWrite {
        MemKey key;
        uint64_t lsn;
        RecordBytes record;
    };
    struct Durable {
        uint64_t seq;
        LoadedManifest published;
    };
    StorageResult<Durable> write_durably(uint64_t seq, uint64_t last_lsn);
    StorageResult<Durable> collision_retry(uint64_t failed_seq, uint64_t last_lsn,
                                           std::string_view body);
    StorageResult<void> apply_committed(Durable durable, const std::optional<ClaimDelta>& claims,
                                        const std::optional<std::vector<NodeDelta>>& deltas);
    // The count deltas of the staged node writes, read before anything is written; nullopt when
    // counts cannot be carried (no counts now, an unreadable record or previous version).
    std::optional<std::vector<NodeDelta>> node_deltas() const;
    void maybe_write_snapshot();
    // The committed state, with the labels staged since the last commit, bound to nothing.
    Snapshot unbound_snapshot() const;

    NamespaceStore store_;
    WriterIdentity identity_;
    LoadedManifest manifest_;
    LabelDict label_dict_;
    uint64_t next_lsn_;
    uint64_t next_wal_seq_;
    uint64_t highest_lsn_seen_;
    uint64_t replayed_count_;
    bool snapshot_applied_;

    std::vector<WalRecord> wal_list_;
    std::vector<StagedWrite> mem_list_;
    MemtableView overlay_;
    bool node_writes_ = false;

    Memtable memtable_;
    MemtableView published_;
    std::shared_ptr<GenerationState> generation_;
    std::shared_ptr<MemUniqueIndex> unique_;

    uint64_t snapshot_every_;
    uint64_t commits_since_snapshot_ = 0;
    bool poisoned_ = false;
};

}  // namespace korvel
