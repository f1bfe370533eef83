#include "storage/ingest/staged_batch.h"

namespace korvel {

StagedBatch::StagedBatch() : overlay_(std::make_shared<const Memtable>()) {}

StorageResult<void> StagedBatch::stage(WalEntry entry) {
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

void StagedBatch::clear() {
    wal_list_.clear();
    mem_list_.clear();
    overlay_ = std::make_shared<const Memtable>();
    node_writes_ = false;
}

void StagedBatch::apply_to(Memtable& memtable) {
    for (auto& w : mem_list_) memtable.insert(std::move(w.key), MemEntry{w.lsn, std::move(w.record)});
    clear();
}

void StagedBatch::add_edge_types(std::set<std::string>& names) const {
    for (const auto& w : mem_list_) {
        if (w.key.is_edge()) names.insert(w.key.edge_type);
    }
}

}  // namespace korvel
