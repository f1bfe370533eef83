/*
 * Holds the state the writer builds on and makes snapshots of it. Commits and flushes replace the
 * manifest and memtable here, while snapshots take shared pointers to immutable copies, so one
 * already handed out keeps its view. A commit changes the live memtable first, and readers see
 * that only once it is published again. Two lazily made values, the manifest copy with staged
 * labels and the table memo, derive from the current manifest and are dropped whenever it is
 * replaced.
 */
#include "storage/ingest/version_state.h"

#include <algorithm>
#include <map>

#include "core/saturating.h"
#include "storage/cache/cache_config.h"
#include "storage/read/edge_adjacency.h"

namespace korvel {

// Members initialize in declaration order, which this relies on: the dictionary is copied from
// manifest_ after state.manifest was moved into it, and published_ copies memtable_ once that is
// filled.
VersionState::VersionState(RecoveredState& state)
    : manifest_(std::make_shared<const LoadedManifest>(std::move(state.manifest))),
      label_dict_(manifest_->manifest.label_dict),
      memtable_(std::move(state.memtable)),
      published_(std::make_shared<const Memtable>(memtable_)),
      generation_(std::make_shared<GenerationState>()),
      snapshot_settings_(SnapshotSettings::from_env()),
      next_lsn_(state.next_lsn),
      highest_lsn_seen_(state.highest_lsn_seen),
      replayed_count_(state.replayed_count),
      snapshot_applied_(state.snapshot_applied) {}

uint64_t VersionState::take_lsn() {
    uint64_t lsn = next_lsn_;
    // Saturates: at the top every further write receives 2^64-1 again.
    next_lsn_ = saturating_inc(next_lsn_);
    return lsn;
}

// Both resets are needed: the label copy is otherwise checked by dictionary size alone, so a stale
// one could pass for the new manifest, and the memo was sized for the old table list.
void VersionState::set_manifest(LoadedManifest m) {
    manifest_ = std::make_shared<const LoadedManifest>(std::move(m));
    with_staged_labels_.reset();
    table_memo_.reset();
}

std::shared_ptr<TableMemo> VersionState::table_memo() const {
    // The copy with staged labels lists the same tables, so both share one memo. Its budgets
    // are those of the process-wide bloom and edge-reader caches.
    if (!table_memo_) {
        const CacheConfig& budgets = CacheConfig::global();
        table_memo_ = std::make_shared<TableMemo>(manifest_->manifest.ssts.size(), budgets.bloom_filter_bytes,
                                                  budgets.edge_reader_bytes);
    }
    return table_memo_;
}

std::shared_ptr<const LoadedManifest> VersionState::snapshot_manifest() const {
    // The dictionary only grows, and each commit publishes it whole: equal sizes mean equal
    // dictionaries.
    if (label_dict_.size() == manifest_->manifest.label_dict.size()) return manifest_;
    if (!with_staged_labels_ ||
        with_staged_labels_->manifest.label_dict.size() != label_dict_.size()) {
        // Staging added labels; committed records never use them, staged ones do.
        LoadedManifest m = *manifest_;
        m.manifest.label_dict = label_dict_;
        with_staged_labels_ = std::make_shared<const LoadedManifest>(std::move(m));
    }
    return with_staged_labels_;
}

Snapshot VersionState::unbound_snapshot(const NamespaceStore& store) const {
    Snapshot snap(snapshot_manifest(), published_, store, snapshot_settings_);
    snap.set_adjacency_cache(edge_adjacency::process_cache(), snapshot_settings_.adjacency);
    snap.share_table_memo(table_memo());
    return snap;
}

Snapshot VersionState::snapshot(const NamespaceStore& store) const {
    Snapshot snap = unbound_snapshot(store);
    snap.bind_generation(generation_);
    return snap;
}

std::vector<std::pair<MemKey, MemEntry>> VersionState::apply_commit(
    StagedBatch& batch, LoadedManifest published, std::optional<GenerationState::Carried> carried) {
    // Read before apply_to(), which clears the batch and this flag with it.
    const bool had_node_writes = batch.has_node_writes();
    auto replaced = batch.apply_to(memtable_);
    set_manifest(std::move(published));
    if (had_node_writes) {
        generation_->advance_after_commit(carried ? std::move(*carried) : GenerationState::Carried{
            std::make_shared<const TransactionalPropertyMap>(), std::nullopt});
    }
    publish();
    return replaced;
}

Memtable VersionState::freeze() {
    Memtable frozen = std::move(memtable_);
    // A moved-from memtable has no promised content, so an empty one is assigned.
    memtable_ = Memtable();
    return frozen;
}

// Overwrites the live memtable, so writes joined to it since freeze() would be lost.
void VersionState::restore(Memtable frozen) {
    memtable_ = std::move(frozen);
    publish();
}

void VersionState::install_flushed(LoadedManifest committed) {
    set_manifest(std::move(committed));
    publish();
    generation_->reset_property_map();
}

uint64_t VersionState::l0_depth() const {
    std::map<std::pair<int, std::string>, uint64_t> per;
    uint64_t depth = 0;
    for (const auto& d : manifest_->manifest.ssts) {
        if (d.level != 0) continue;
        // Counts per pair and keeps the highest: three level-0 tables of one kind and scope plus
        // two of another give 3, not 5.
        depth = std::max(depth, ++per[{static_cast<int>(d.kind), d.scope}]);
    }
    return depth;
}

}  // namespace korvel
