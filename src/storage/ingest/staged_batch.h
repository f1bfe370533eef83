// StagedBatch: the writes staged since the last commit, not yet durable. Each write is held
// three ways: as a WAL record (what the commit writes), as a memtable write (what the commit
// applies) and in the overlay (what reads of the pending state see).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/wal_entry.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

class StagedBatch {
public:
    StagedBatch();

    // A write encoded for staging; adding it cannot fail, so a caller with other fallible
    // steps (the unique index) takes them between prepare and add.
    struct Prepared {
        WalEntry entry;
        std::string encoded;
    };
    // Invariant when the entry cannot be encoded.
    static StorageResult<Prepared> prepare(WalEntry entry);
    // Stages a prepared write in all three places.
    void add(Prepared write);
    // prepare, then add: staged everywhere or nowhere.
    StorageResult<void> stage(WalEntry entry);
    // Forgets every staged write.
    void clear();
    // Moves the staged writes into `memtable` in staging order and empties the batch.
    void apply_to(Memtable& memtable);

    bool empty() const { return wal_list_.empty(); }
    size_t size() const { return wal_list_.size(); }
    // The LSNs and encoded entries in staging order.
    const std::vector<WalRecord>& records() const { return wal_list_; }
    // The staged writes as a memtable; snapshots may keep it, so it is replaced, never changed.
    MemtableView overlay() const { return overlay_; }
    bool has_node_writes() const { return node_writes_; }
    // Adds the edge types of the staged edge writes.
    void add_edge_types(std::set<std::string>& names) const;

private:
    struct StagedWrite {
        MemKey key;
        uint64_t lsn;
        RecordBytes record;
    };

    std::vector<WalRecord> wal_list_;
    std::vector<StagedWrite> mem_list_;
    MemtableView overlay_;
    bool node_writes_ = false;
};

}  // namespace korvel
