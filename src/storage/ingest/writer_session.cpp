#include "storage/ingest/writer_session.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/write_records.h"

namespace korvel {

WriterSession::WriterSession(RecoveredState state)
    : store_(std::move(state.store)),
      identity_(state.identity),
      manifest_(std::move(state.manifest)),
      label_dict_(manifest_.manifest.label_dict),
      next_lsn_(state.next_lsn),
      next_wal_seq_(state.next_wal_seq),
      highest_lsn_seen_(state.highest_lsn_seen),
      replayed_count_(state.replayed_count),
      snapshot_applied_(state.snapshot_applied),
      overlay_(std::make_shared<const Memtable>()),
      memtable_(std::move(state.memtable)),
      published_(std::make_shared<const Memtable>(memtable_)),
      generation_(std::make_shared<GenerationState>()),
      unique_(std::make_shared<MemUniqueIndex>()),
      snapshot_every_(state.snapshot_every) {}

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(const NamespaceStore& store) {
    RecoveredState recovered = KORVEL_TRY(recovery::open_and_recover(store));
    const bool memtable_empty = recovered.memtable.empty();
    auto session = std::make_unique<WriterSession>(std::move(recovered));
    // Every label a node may carry is counted (declared, in the dictionary or scoping a node
    // table), not only the declared ones: the cache answers 0 for a label its map lacks.
    if (memtable_empty) {
        if (auto counts = session->snapshot().metadata_counts()) {
            session->generation_->insert_counts(session->generation_->generation(), counts->first,
                                                std::move(counts->second));
        }
    }
    return session;
}

uint64_t WriterSession::take_lsn() {
    uint64_t lsn = next_lsn_;
    // Saturates: at the top every further write receives 2^64-1 again.
    if (next_lsn_ != UINT64_MAX) ++next_lsn_;
    return lsn;
}

StorageResult<void> WriterSession::stage_write(WalEntry entry) {
    std::string encoded = KORVEL_TRY(entry.encode());
    // Nothing below can fail: a write is staged in all three places or in none.
    wal_list_.push_back(WalRecord::owned(entry.lsn, std::move(encoded)));
    mem_list_.push_back(StagedWrite{entry.key, entry.lsn, entry.record});
    if (entry.key.is_node()) node_writes_ = true;
    // Snapshots may hold the old overlay: build a new version instead of changing it.
    auto next = std::make_shared<Memtable>(*overlay_);
    next->insert(std::move(entry.key), MemEntry{entry.lsn, std::move(entry.record)});
    overlay_ = std::move(next);
    return {};
}

StorageResult<uint64_t> WriterSession::upsert_node(const NodeId& id,
                                                   const std::vector<std::string>& labels,
                                                   PropertyMap properties,
                                                   std::optional<uint64_t> schema_version) {
    // A record whose JSON could not be read back would make the node unreadable forever.
    KORVEL_TRY(check_storable(properties));
    uint64_t lsn = take_lsn();
    NodeWriteRecord rec;
    for (const auto& name : labels) rec.labels.push_back(label_dict_.intern(name));
    std::sort(rec.labels.begin(), rec.labels.end());
    rec.labels.erase(std::unique(rec.labels.begin(), rec.labels.end()), rec.labels.end());
    rec.schema_version = schema_version.value_or(manifest_.manifest.schema.version);
    rec.properties = std::move(properties);
    auto bytes = std::make_shared<const std::string>(rec.to_json());
    KORVEL_TRY(stage_write(WalEntry{MemKey::node(id), bytes, lsn}));
    std::vector<std::string> names;
    for (uint32_t l : rec.labels) names.push_back(*label_dict_.name_of(l));
    KORVEL_TRY(unique_->apply_upsert(id, names, rec.properties));
    return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_node(const NodeId& id) {
    uint64_t lsn = take_lsn();
    KORVEL_TRY(stage_write(WalEntry{MemKey::node(id), nullptr, lsn}));
    KORVEL_TRY(unique_->apply_tombstone(id));
    return lsn;
}

StorageResult<uint64_t> WriterSession::upsert_edge(const std::string& edge_type,
                                                   const NodeId& src, const NodeId& dst,
                                                   PropertyMap properties,
                                                   std::optional<uint64_t> schema_version) {
    KORVEL_TRY(check_storable(properties));
    uint64_t lsn = take_lsn();
    EdgeWriteRecord rec;
    rec.properties = std::move(properties);
    rec.schema_version = schema_version.value_or(manifest_.manifest.schema.version);
    auto bytes = std::make_shared<const std::string>(rec.to_json());
    KORVEL_TRY(stage_write(WalEntry{MemKey::edge(edge_type, src, dst), bytes, lsn}));
    return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_edge(const std::string& edge_type,
                                                      const NodeId& src, const NodeId& dst) {
    uint64_t lsn = take_lsn();
    KORVEL_TRY(stage_write(WalEntry{MemKey::edge(edge_type, src, dst), nullptr, lsn}));
    return lsn;
}

StorageResult<void> WriterSession::discard_pending() {
    wal_list_.clear();
    mem_list_.clear();
    overlay_ = std::make_shared<const Memtable>();
    node_writes_ = false;
    return unique_->rollback_pending();
}

Snapshot WriterSession::unbound_snapshot() const {
    LoadedManifest m = manifest_;
    // Staging may have added labels; committed records never use them, staged ones do.
    m.manifest.label_dict = label_dict_;
    return Snapshot(std::move(m), published_, store_);
}

Snapshot WriterSession::snapshot() const {
    Snapshot snap = unbound_snapshot();
    snap.bind_generation(generation_);
    return snap;
}

Snapshot WriterSession::snapshot_with_pending() const {
    if (overlay_->empty()) return snapshot();
    Snapshot snap = unbound_snapshot();
    snap.set_overlay(overlay_);
    if (node_writes_) {
        snap.attach_unique_index(unique_);
        return snap;
    }
    snap.bind_generation(generation_);
    return snap;
}

void WriterSession::publish_memtable_view() {
    published_ = std::make_shared<const Memtable>(memtable_);
}

uint64_t WriterSession::l0_depth() const {
    std::map<std::pair<int, std::string>, uint64_t> per;
    uint64_t depth = 0;
    for (const auto& d : manifest_.manifest.ssts) {
        if (d.level != 0) continue;
        depth = std::max(depth, ++per[{static_cast<int>(d.kind), d.scope}]);
    }
    return depth;
}

std::vector<std::string> WriterSession::edge_type_names() const {
    std::set<std::string> names;
    for (const auto& [name, def] : manifest_.manifest.schema.edge_types) names.insert(name);
    for (auto it = memtable_.first_edge(); it != memtable_.end(); ++it) {
        names.insert(it->first.edge_type);
    }
    for (const auto& w : mem_list_) {
        if (w.key.is_edge()) names.insert(w.key.edge_type);
    }
    for (const auto& d : manifest_.manifest.ssts) {
        if (d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) names.insert(d.scope);
    }
    return {names.begin(), names.end()};
}

}  // namespace korvel
