// WriterSession: the single writer of one namespace, a thin owner of four parts: the staged
// batch (not yet durable), the committer (WAL segment, manifest body, pointer), the version
// state (manifest, memtable, generation state, LSNs) and the constraint checker (unique index).
// It orders their steps: staging feeds the batch and the checker, a commit makes the batch
// durable before anything in memory changes.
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
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime/side_work.h"
#include "core/value.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/ingest/committer.h"
#include "storage/ingest/constraint_checker.h"
#include "storage/ingest/staged_batch.h"
#include "storage/ingest/version_state.h"
#include "storage/ingest/write_limits.h"
#include "storage/memtable/wal_entry.h"
#include "storage/read/edge_record.h"
#include "storage/read/node_record.h"
#include "storage/read/snapshot.h"
#include "storage/recovery/open_and_recover.h"

namespace korvel {

// A point inside the staged batch that WriterSession::rollback_to comes back to.
struct Savepoint {
    StagedBatch::Mark batch;
    uint64_t unique_token = 0;
};

// The latest write of one node or edge in the open batch, decoded.
template <class Record>
struct StagedState {
    enum class Kind { NotStaged, Tombstone, Staged };
    Kind kind = Kind::NotStaged;
    Record record;  // Staged only
};

// The result of a non-empty commit.
struct CommitOutcome {
    uint64_t seq = 0;               // WAL sequence number used
    uint64_t last_lsn = 0;          // LSN of the batch's last write
    uint64_t count = 0;             // writes committed
    uint64_t manifest_version = 0;  // version the commit published
};

class WriterSession {
public:
    explicit WriterSession(RecoveredState state);
    // Writes the hint the last commit left behind.
    ~WriterSession();
    WriterSession(const WriterSession&) = delete;
    WriterSession& operator=(const WriterSession&) = delete;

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
    // Many upserts at once: each is checked, numbered, encoded and told to the unique index
    // exactly as its single call above would be, in the given order, and they join the batch
    // together (see StagedBatch::add_all), which is what makes a large load cheap. On a failure
    // the writes before it stay staged and its error is returned. A cancel or deadline stages
    // none of the call's writes, though the unique index has seen the nodes': the caller takes
    // the cancelled write back to a savepoint taken before the call (until then a commit is
    // refused). Nothing reads the pending state between the writes, so a caller that checks
    // unique constraints against it uses the single calls.
    struct NodeUpsert {
        NodeId id;
        PropertyMap properties;
    };
    struct EdgeUpsert {
        NodeId src;
        NodeId dst;
        PropertyMap properties;
    };
    StorageResult<void> upsert_nodes(const std::vector<std::string>& labels,
                                     std::vector<NodeUpsert> writes,
                                     std::optional<uint64_t> schema_version = std::nullopt);
    StorageResult<void> upsert_edges(const std::string& edge_type, std::vector<EdgeUpsert> writes,
                                     std::optional<uint64_t> schema_version = std::nullopt);
    // A new node identifier from the process-wide generator. The session remembers it until the
    // batch is committed or discarded: no committed version of it can exist, so the commit
    // looks up no previous version for it.
    NodeId generate_node_id();
    // The next LSN, advanced (saturating at 2^64-1).
    uint64_t take_lsn() { return versions_.take_lsn(); }
    // Stages one encoded write in the batch (Invariant when it cannot be encoded).
    StorageResult<void> stage_write(WalEntry entry) { return staged_.stage(std::move(entry)); }
    // Drops the staged batch and rolls the unique index back. LSNs are not reused. Dropping a
    // batch whose commit has an unknown outcome poisons the session (only a reopen can tell
    // whether it was committed).
    StorageResult<void> discard_pending();
    // The staged batch as it is now. One savepoint at a time: taking one ends the previous, and
    // a commit, discard or flush ends it.
    StorageResult<Savepoint> savepoint();
    // Drops every write staged since `sp` and puts back the unique-index claims they changed;
    // the batch, its overlay and an unfinished commit's retry come back exactly. LSNs are not
    // reused, and labels interned since stay in the dictionary (unused ones cost nothing).
    // Invariant, changing nothing, when the batch was committed or discarded since; the index's
    // own refusal (a newer savepoint, a poisoned index) is returned after the batch came back.
    StorageResult<void> rollback_to(const Savepoint& sp);

    // ---- Commit: WAL segment, manifest body, pointer; then apply. Nothing for an empty batch.
    // A failure after the body may exist is CommitOutcomeUnknown and keeps the batch staged:
    // committing it again publishes that attempt, so the batch commits exactly once. Once the
    // pointer exists the batch is reported committed.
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

    // ---- The open batch's own view of one entity (committed state not consulted). A node's
    // label ids are named through the dictionary; an id without a name is an invariant failure.
    StorageResult<StagedState<NodeRecord>> staged_node(const NodeId& id) const;
    StorageResult<StagedState<EdgeRecord>> staged_edge(const std::string& edge_type,
                                                       const NodeId& src, const NodeId& dst) const;
    // Whether a tombstone is staged in the open batch (cleared by commit and discard).
    bool staged_tombstone() const { return staged_.has_tombstones(); }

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
    // A schema statement: `commit` commits the successor of the current manifest, independently
    // of the staged batch. After success the state derived from the old catalog goes: a new
    // generation (memos and property map), and for a Create the unique index, which reloads
    // under the new constraints; a Drop prunes the caches of objects no longer listed instead.
    enum class SchemaChange { Create, Drop };
    StorageResult<LoadedManifest> install_schema_change(const InstallFn& commit, SchemaChange change);
    // The same with the session's own manifest commit: `next` must be the successor of the
    // current manifest (its version one on, under this writer).
    StorageResult<LoadedManifest> commit_schema_change(const Manifest& next, SchemaChange change);

    // ---- What callers read.
    const LoadedManifest& manifest_state() const { return versions_.manifest(); }
    const NamespaceStore& store() const { return committer_.store(); }
    const WriterIdentity& identity() const { return committer_.identity(); }
    // Every edge type the session knows (schema, memtable, staged batch, edge tables), ascending.
    std::vector<std::string> edge_type_names() const;

    // ---- The process-wide caches the session was opened with (null when switched off or given
    // no budget), shared by every session of the process.
    const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }
    const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
    // Node-cache generation of this session's generation g: base + g, where the base is
    // process-unique, so two stores under one namespace path never share node-cache entries.
    uint64_t node_cache_generation(uint64_t g) const { return node_cache_base_ + g; }
    // Drops from the session's SstCache the entries of objects its manifest no longer lists.
    void prune_caches();

    // ---- The parts, read-only.
    const StagedBatch& staged() const { return staged_; }
    const Committer& committer() const { return committer_; }
    const VersionState& versions() const { return versions_; }
    const ConstraintChecker& constraints() const { return constraints_; }

private:
    // The count deltas of the staged node writes, read before anything is written, into the
    // empty `deltas` (the caller frees them, even when cut); false when counts cannot be carried
    // (no counts now, an unreadable record or previous version). Cancelled or Timeout when the
    // installed limits stop it (it checks every few thousand nodes).
    StorageResult<bool> node_deltas(std::vector<NodeDelta>& deltas) const;
    // The committed state with the session's caches and no generation binding.
    Snapshot unbound_snapshot() const;
    // The stored bytes of a node or edge record.
    template <class Record>
    RecordBytes record_bytes(const Record& rec);
    // Whether `e` is the call's own cancellation or deadline, rather than a failure of its work.
    static bool stops_the_call(const StorageError& e);

    Committer committer_;
    VersionState versions_;
    StagedBatch staged_;
    ConstraintChecker constraints_;
    WriteLimits limits_;
    std::shared_ptr<SstCache> sst_cache_;
    std::shared_ptr<NodeCache> node_cache_;
    // Paged indexes opened by earlier snapshots of this session, found again by generation.
    std::shared_ptr<PagedIndexSources> opened_indexes_ = std::make_shared<PagedIndexSources>();
    uint64_t node_cache_base_ = NodeCache::next_generation_base();
    std::string record_text_;  // the buffer record_bytes writes into
    // generate_node_id's answers since the last commit or discard, ascending (the generator's
    // order); rolled-back ones stay, as they still have no committed version.
    std::vector<NodeId> generated_ids_;
    // A cancelled upsert_nodes told the unique index of writes it did not stage; a rollback or
    // discard settles the index again, and a commit before that is refused.
    bool index_ahead_of_batch_ = false;
    BackgroundWork memtable_release_;  // frees a flushed memtable off the flush's path
};

}  // namespace korvel
