// ConstraintChecker: the writer's unique constraints. It owns the in-memory unique index, which
// the staged node writes feed and which commits, discards and flushes settle, and answers
// reservations: may a write take a key, and who holds each value of a MERGE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/manifest/label_dict.h"
#include "storage/memtable/memtable.h"
#include "storage/read/snapshot.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel {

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

class ConstraintChecker {
public:
    ConstraintChecker();

    // ---- Fed by staging, settled by commit, discard and flush.
    StorageResult<void> staged_upsert(const NodeId& id, const std::vector<std::string>& labels,
                                      const PropertyMap& properties) {
        return index_->apply_upsert(id, labels, properties);
    }
    StorageResult<void> staged_tombstone(const NodeId& id) { return index_->apply_tombstone(id); }
    // `ended` as MemUniqueIndex::commit_pending takes it.
    StorageResult<void> committed(std::shared_ptr<void>* ended = nullptr) { return index_->commit_pending(ended); }
    StorageResult<void> discarded() { return index_->rollback_pending(); }
    StorageResult<uint64_t> begin_savepoint() { return index_->begin_savepoint(); }
    StorageResult<void> rolled_back_to(uint64_t token) { return index_->rollback_savepoint(token); }
    // Only complete maps survive a flush: partial ones were seeded from memtable reads.
    StorageResult<void> flushed() { return index_->retain_complete(); }

    // ---- Reservations. `pending_view` gives the committed state plus the staged batch; it is
    // called only when memory cannot decide, and one scan of the label then builds the
    // constraint's complete map.
    StorageResult<UniqueCheck> reserve(const std::string& label,
                                       std::vector<std::pair<std::string, Value>> pairs,
                                       const std::optional<NodeId>& exclude,
                                       const std::function<Snapshot()>& pending_view,
                                       bool staged_node_writes);
    // MERGE over string values of one unique property: the holder of each value in `committed`,
    // overridden by the staged writes of `overlay`, aligned with the values; seeds the
    // constraint's map.
    StorageResult<std::vector<std::optional<ResolvedNode>>> reserve_batch(
        const std::string& label, const std::string& property,
        const std::vector<std::string>& values, const Snapshot& committed,
        const Memtable& overlay, bool staged_node_writes, const LabelDict& label_dict);

    // ---- What the index knows, for reads through a snapshot and for inspection.
    std::shared_ptr<MemUniqueIndex> index() const { return index_; }
    bool has_map(const UniqueConstraintKey& c) const { return index_->has_map(c); }
    bool has_complete_map(const UniqueConstraintKey& c) const { return index_->has_complete_map(c); }
    StorageResult<UniqueProbe> probe(const UniqueConstraintKey& c, const UniqueKey& key,
                                     const std::optional<NodeId>& exclude) const {
        return index_->probe(c, key, exclude);
    }

private:
    std::shared_ptr<MemUniqueIndex> index_;
};

}  // namespace korvel
