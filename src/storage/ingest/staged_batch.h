// StagedBatch: the writes staged since the last commit, not yet durable. The pending overlay (a
// memtable of the latest write per key, what reads of the pending state see) holds them; writes
// a later one replaced in the batch are kept aside, so the batch's WAL records can be encoded at
// commit in staging order, and a commit adopts the overlay rather than inserting every write
// again.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/wal_entry.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

class StagedBatch {
public:
    StagedBatch();

    // A write checked for staging; adding it cannot fail, so a caller with other fallible
    // steps (the unique index) takes them between prepare and add.
    struct Prepared {
        WalEntry entry;
    };
    // Invariant when the entry cannot be encoded.
    static StorageResult<Prepared> prepare(WalEntry entry);
    // Stages a prepared write; a node upsert passes its label ids, kept for the commit's count
    // deltas.
    void add(Prepared write, std::span<const uint32_t> node_labels = {});
    // add() of each write in turn, for writes prepared in staging order (ascending LSNs) whose
    // node upserts all carry `node_labels`. The overlay takes them in key order: a large batch
    // of scattered keys then walks the map near where the last insert went, not from a cold
    // root each time. The batch is the same as after the single adds. Ordering a large run
    // checks the thread's limits: Cancelled or Timeout then, with none of the writes added.
    StorageResult<void> add_all(std::vector<Prepared> writes, std::span<const uint32_t> node_labels = {});
    // prepare, then add (a node upsert's labels read from its record): staged or not at all.
    StorageResult<void> stage(WalEntry entry);
    // Forgets every staged write.
    void clear();

    // The batch as it is now, to come back to. Holding a mark keeps its overlay unchanged (the
    // next write copies the paths it changes, as for a snapshot).
    struct Mark {
        std::shared_ptr<Memtable> overlay;
        size_t label_starts = 0, label_ids = 0, replaced = 0, count = 0;
        uint64_t last_lsn = 0;
        uint64_t serial = 0;
        bool node_writes = false, labels_known = true;
        bool tombstones = false;
    };
    Mark mark() const;
    // Whether `m` is a mark of this batch: false once the batch was cleared (committed or
    // discarded) since.
    bool holds(const Mark& m) const { return m.serial == serial_ && m.count <= count_; }
    // Drops every write staged since `m`, which the batch must hold.
    void restore(const Mark& m);
    // Joins the staged writes to `memtable` (later writes win) and empties the batch. An empty
    // memtable takes the overlay itself. Returns the writes a later one replaced, which the
    // memtable never holds, for the caller to free (a large batch's take a while).
    std::vector<std::pair<MemKey, MemEntry>> apply_to(Memtable& memtable);

    bool empty() const { return count_ == 0; }
    // Writes staged, replaced ones included.
    size_t size() const { return count_; }
    uint64_t last_lsn() const { return last_lsn_; }
    // Every staged write as a WAL record, in staging order (ascending LSNs); the payloads share
    // one buffer.
    std::vector<WalRecord> encode_records() const;
    // The batch's WAL segment body: the same records, each encoded straight into the body, so
    // no second copy of the batch is held beside it; a body above `spool_above` bytes goes to a
    // spool file instead of memory. Invariant when the batch exceeds the frame's limits (`seq`
    // names the segment in that message).
    StorageResult<SegmentBody> encode_segment(
        uint64_t seq, uint64_t spool_above = WalFrameBuilder::kSpoolBodyAbove) const;
    // The staged writes as a memtable; snapshots may keep it, so it is never changed while they do.
    MemtableView overlay() const { return overlay_; }
    bool has_node_writes() const { return node_writes_; }
    // Whether a tombstone (node or edge) is staged: lookups that answer from committed state
    // and the unique index alone may then miss a deletion.
    bool has_tombstones() const { return tombstones_; }
    // The label ids staged with node upsert `lsn` (asked only for node upserts), and whether every
    // staged node upsert's labels are known (a record staged as unreadable bytes has none).
    std::span<const uint32_t> node_labels(uint64_t lsn) const;
    bool node_labels_known() const { return labels_known_; }
    // Adds the edge types of the staged edge writes.
    void add_edge_types(std::set<std::string>& names) const;

private:
    struct Write {
        const MemKey* key;
        const MemEntry* entry;
    };
    // Every staged write, replaced ones included, in staging order.
    std::vector<Write> writes_in_order() const;
    // What add() records of a write besides the overlay.
    void note(const WalEntry& entry, std::span<const uint32_t> node_labels);
    // Puts a write into the overlay (the caller has made the overlay its own).
    void insert(WalEntry& entry);

    // Label ids of node upserts, one entry per run of node upserts carrying equal labels (most
    // batches stage one label set over and over): (LSN of its first upsert, start in label_ids_),
    // ascending by LSN.
    std::vector<std::pair<uint64_t, uint32_t>> node_label_starts_;
    std::vector<uint32_t> label_ids_;
    std::vector<std::pair<MemKey, MemEntry>> replaced_;
    std::shared_ptr<Memtable> overlay_;
    size_t count_ = 0;
    uint64_t last_lsn_ = 0;
    bool node_writes_ = false;
    bool tombstones_ = false;
    bool labels_known_ = true;
    // Counts the clears, so a mark of an earlier batch is recognised.
    uint64_t serial_ = 0;
};

}  // namespace korvel
