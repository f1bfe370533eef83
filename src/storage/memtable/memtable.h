// The memtable: committed, unflushed writes in a persistent ordered map keyed by MemKey.
// Copies are O(1) and never see later inserts, so read snapshots hold a copy without a lock.
// The staged batch's pending overlay uses the same map and entry shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/memtable/mem_key.h"
#include "storage/memtable/persistent_map.h"

namespace korvel {

// Record bytes are shared with the staged batch, so applying a batch copies none of them.
using RecordBytes = std::shared_ptr<const std::string>;

// One write: its LSN and the record JSON exactly as staged, or null for a tombstone.
struct MemEntry {
    uint64_t lsn = 0;
    RecordBytes record;
    bool is_tombstone() const { return record == nullptr; }
};

class Memtable {
public:
    using Map = PersistentMap<MemKey, MemEntry>;
    using const_iterator = Map::const_iterator;

    Memtable() = default;
    // The memtable of entries whose keys strictly increase, built in linear time (see
    // PersistentMap::from_sorted); nothing, and `entries` untouched, otherwise.
    static std::optional<Memtable> from_sorted(std::vector<std::pair<MemKey, MemEntry>>& entries) {
        auto map = Map::from_sorted(entries);
        if (!map) return std::nullopt;
        return Memtable(std::move(*map));
    }
    // The same, its subtrees built apart through `spread` (see PersistentMap::from_sorted).
    template <class Spread>
    static std::optional<Memtable> from_sorted(std::vector<std::pair<MemKey, MemEntry>>& entries,
                                               size_t parts, Spread&& spread) {
        auto map = Map::from_sorted(entries, parts, std::forward<Spread>(spread));
        if (!map) return std::nullopt;
        return Memtable(std::move(*map));
    }

    // Inserts or replaces; a tombstone is an entry, not a removal (it hides older table rows).
    // Returns the entry replaced, if any.
    std::optional<MemEntry> insert(MemKey key, MemEntry entry) {
        return map_.insert(std::move(key), std::move(entry));
    }
    // Inserts or replaces a run of entries whose keys strictly increase, in one walk of the map
    // (see PersistentMap::insert_sorted); `replaced(key, old entry)` sees every entry replaced.
    // False, and nothing changed, when the order does not hold.
    template <class OnReplaced>
    bool insert_sorted(std::vector<std::pair<MemKey, MemEntry>>& entries, OnReplaced&& replaced) {
        return map_.insert_sorted(entries, std::forward<OnReplaced>(replaced));
    }
    // Joins every entry of `other` in, its entries winning (see PersistentMap::merge): the
    // nodes of `other` are kept rather than copied, so a batch applied to a filled memtable
    // costs about one walk down the tree per gap its keys fill.
    void merge(Memtable other) { map_.merge(std::move(other.map_)); }
    const MemEntry* get(const MemKey& key) const { return map_.find(key); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator lower_bound(const MemKey& key) const { return map_.lower_bound(key); }
    // Boundaries of at most `parts` ranges of similar size (see PersistentMap::split).
    std::vector<const_iterator> split(size_t parts) const { return map_.split(parts); }
    // First edge key of the type (and source, when given); walk while the key still matches.
    const_iterator edges_from(const std::string& edge_type) const;
    const_iterator edges_from(const std::string& edge_type, const NodeId& src) const;
    // First edge key of all.
    const_iterator first_edge() const;

    bool shares_root_with(const Memtable& o) const { return map_.shares_root_with(o.map_); }

private:
    explicit Memtable(Map map) : map_(std::move(map)) {}
    Map map_;
};

// The handle snapshots take: an immutable copy of the memtable or of the pending overlay.
using MemtableView = std::shared_ptr<const Memtable>;

}  // namespace korvel
