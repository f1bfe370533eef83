#include "storage/ingest/staged_batch.h"

namespace korvel {

StagedBatch::StagedBatch() : overlay_(std::make_shared<const Memtable>()) {}

StorageResult<StagedBatch::Prepared> StagedBatch::prepare(WalEntry entry) {
    std::string encoded = KORVEL_TRY(entry.encode());
    return Prepared{std::move(entry), std::move(encoded)};
}

StorageResult<void> StagedBatch::stage(WalEntry entry) {
    add(KORVEL_TRY(prepare(std::move(entry))));
    return {};
}

void StagedBatch::add(Prepared write) {
    WalEntry& entry = write.entry;
    wal_list_.push_back(WalRecord::owned(entry.lsn, std::move(write.encoded)));
    mem_list_.push_back(StagedWrite{entry.key, entry.lsn, entry.record});
    if (entry.key.is_node()) node_writes_ = true;
    // Snapshots may hold the old overlay: build a new version instead of changing it.
    auto next = std::make_shared<Memtable>(*overlay_);
    next->insert(std::move(entry.key), MemEntry{entry.lsn, std::move(entry.record)});
    overlay_ = std::move(next);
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
