// SnapshotLruCache: the small caches that live inside one snapshot (decoded row groups, opened
// edge readers, opened node property readers). A byte budget and an entry limit, least recently
// used first out. Thread-safe: one mutex, held only for one lookup or one insertion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace korvel {

template <class Key, class Value, class Hash = std::hash<Key>>
class SnapshotLruCache {
public:
    SnapshotLruCache(uint64_t max_bytes, uint64_t max_entries)
        : max_bytes_(max_bytes), max_entries_(max_entries) {}

    // The cached value; a hit becomes the most recently used entry.
    std::optional<std::shared_ptr<const Value>> get(const Key& key) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        it->second.stamp = next_stamp();
        return it->second.value;
    }

    // Stores `value` under `key`, evicting least recently used entries to stay within both
    // limits. A value heavier than the whole budget is not stored.
    void insert(const Key& key, std::shared_ptr<const Value> value, uint64_t weight) {
        std::lock_guard<std::mutex> lock(mu_);
        if (weight > max_bytes_ || max_entries_ == 0) return;
        // A replaced entry gives its weight back before any eviction is decided.
        if (auto old = entries_.find(key); old != entries_.end()) {
            used_bytes_ = sub(used_bytes_, old->second.weight);
            entries_.erase(old);
        }
        while (entries_.size() >= max_entries_ || add(used_bytes_, weight) > max_bytes_) {
            if (entries_.empty()) break;
            auto victim = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.stamp < victim->second.stamp) victim = it;
            }
            used_bytes_ = sub(used_bytes_, victim->second.weight);
            entries_.erase(victim);
        }
        const uint64_t stamp = next_stamp();
        used_bytes_ = add(used_bytes_, weight);
        entries_.insert_or_assign(key, Entry{std::move(value), weight, stamp});
    }

    uint64_t used_bytes() const {
        std::lock_guard<std::mutex> lock(mu_);
        return used_bytes_;
    }
    size_t len() const {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.size();
    }
    uint64_t max_bytes() const { return max_bytes_; }
    uint64_t max_entries() const { return max_entries_; }

private:
    struct Entry {
        std::shared_ptr<const Value> value;
        uint64_t weight = 0;
        uint64_t stamp = 0;
    };
    static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
    static uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
    uint64_t next_stamp() {
        if (stamp_ != UINT64_MAX) ++stamp_;
        return stamp_;
    }

    mutable std::mutex mu_;
    std::unordered_map<Key, Entry, Hash> entries_;
    uint64_t used_bytes_ = 0;
    uint64_t stamp_ = 0;
    const uint64_t max_bytes_;
    const uint64_t max_entries_;
};

}  // namespace korvel
