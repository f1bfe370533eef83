// VersionState: what the writer's commits have built: the manifest state the next commit builds
// on, the label dictionary (with labels staged since), the memtable and the view of it that
// snapshots share, the per-generation read state, and the LSN counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/ingest/staged_batch.h"
#include "storage/manifest/label_dict.h"
#include "storage/memtable/memtable.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/generation_state.h"
#include "storage/read/snapshot.h"
#include "storage/recovery/open_and_recover.h"

namespace korvel {

class VersionState {
public:
    // Takes the manifest, the memtable and the counters of `state`.
    explicit VersionState(RecoveredState& state);

    // The next LSN, advanced (saturating at 2^64-1).
    uint64_t take_lsn();
    // The dictionary id of `name`, added when new.
    uint32_t intern_label(const std::string& name) { return label_dict_.intern(name); }

    // The committed state with the labels staged since the last commit, bound to nothing.
    Snapshot unbound_snapshot(const NamespaceStore& store) const;
    // The same, bound to the current generation.
    Snapshot snapshot(const NamespaceStore& store) const;

    // After a durable commit: the batch's writes join the memtable, `published` becomes the
    // manifest state, node writes start a new generation with what `carried` holds (made by
    // GenerationState::carry before the commit wrote anything), and the new memtable is
    // published. Returns the writes the batch let go (those a later write of their key
    // replaced), for the caller to free where it likes.
    std::vector<std::pair<MemKey, MemEntry>> apply_commit(StagedBatch& batch, LoadedManifest published,
                                                          std::optional<GenerationState::Carried> carried);
    // Moves the memtable out for a flush; the published view keeps showing it.
    Memtable freeze();
    // A failed flush: the frozen memtable is live and published again.
    void restore(Memtable frozen);
    // A committed flush: the manifest state it published, the (empty) memtable published, and
    // the property map emptied since its nodes left the memtable.
    void install_flushed(LoadedManifest committed);
    // A manifest state committed outside the batch path (compaction install).
    void install(LoadedManifest committed) { set_manifest(std::move(committed)); }

    const LoadedManifest& manifest() const { return *manifest_; }
    const LabelDict& label_dict() const { return label_dict_; }
    const Memtable& memtable() const { return memtable_; }
    // What snapshots share: a copy of the memtable as of the last publish.
    MemtableView published() const { return published_; }
    std::shared_ptr<GenerationState> generation_state() const { return generation_; }
    uint64_t next_lsn() const { return next_lsn_; }
    uint64_t highest_lsn_seen() const { return highest_lsn_seen_; }
    uint64_t replayed_count() const { return replayed_count_; }
    bool snapshot_applied() const { return snapshot_applied_; }
    // Largest count of level-0 tables sharing one (kind, scope); 0 when none.
    uint64_t l0_depth() const;

private:
    void publish() { published_ = std::make_shared<const Memtable>(memtable_); }
    void set_manifest(LoadedManifest m);
    // The manifest state snapshots read: the committed one, or a copy with the labels staged
    // since (made once per manifest state and dictionary size, not once per snapshot).
    std::shared_ptr<const LoadedManifest> snapshot_manifest() const;
    // What reads learn about the committed manifest's tables, shared by all its snapshots;
    // made on first use, replaced with the manifest.
    std::shared_ptr<TableMemo> table_memo() const;

    // Shared with the snapshots, which therefore never copy its lists.
    std::shared_ptr<const LoadedManifest> manifest_;
    mutable std::shared_ptr<const LoadedManifest> with_staged_labels_;
    mutable std::shared_ptr<TableMemo> table_memo_;
    LabelDict label_dict_;
    Memtable memtable_;
    MemtableView published_;
    std::shared_ptr<GenerationState> generation_;
    SnapshotSettings snapshot_settings_;  // read once, when the session opens
    uint64_t next_lsn_;
    uint64_t highest_lsn_seen_;
    uint64_t replayed_count_;
    bool snapshot_applied_;
};

}  // namespace korvel
