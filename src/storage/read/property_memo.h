// Per-generation memos of property lookups. A table is computed from one complete scan and
// describes one generation; it is published only while that generation is still current, so a
// table built before a commit is never served after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"

namespace korvel {

// String value -> the one node of a label chosen for it (greatest LSN, then smallest id).
using PropertyValueTable = std::unordered_map<std::string, NodeId>;
// String value -> every node holding it over all labels, ascending.
using DistinctValueTable = std::unordered_map<std::string, std::vector<NodeId>>;

// A memo keyed by (label, property) under one generation. `current` is the owning state's
// generation counter, read without the lock; the memo itself only ever serves `generation`.
template <class Table>
class GenerationMemo {
public:
    GenerationMemo(uint64_t generation, const std::atomic<uint64_t>* current)
        : generation_(generation), current_(current) {}

    std::shared_ptr<const Table> get(std::string_view label, std::string_view property,
                                     uint64_t generation) const {
        if (generation != generation_) return nullptr;
        std::shared_lock lock(mu_);
        auto it = tables_.find(key(label, property));
        return it == tables_.end() ? nullptr : it->second;
    }
    // Dropped unless `generation` is this memo's and still the state's current one, checked
    // before and again under the lock.
    void insert(std::string_view label, std::string_view property,
                std::shared_ptr<const Table> table, uint64_t generation) {
        if (!is_current(generation)) return;
        std::shared_ptr<const Table> replaced;
        std::unique_lock lock(mu_);
        if (!is_current(generation)) return;
        auto& slot = tables_[key(label, property)];
        replaced = std::exchange(slot, std::move(table));
    }
    bool empty() const {
        std::shared_lock lock(mu_);
        return tables_.empty();
    }
    uint64_t generation() const { return generation_; }

private:
    bool is_current(uint64_t g) const {
        return g == generation_ && (current_ == nullptr || current_->load(std::memory_order_acquire) == g);
    }
    // The label's length first, so no (label, property) pair aliases another.
    static std::string key(std::string_view label, std::string_view property) {
        std::string k = std::to_string(label.size());
        k += ':';
        k.append(label);
        k.append(property);
        return k;
    }

    const uint64_t generation_;
    const std::atomic<uint64_t>* current_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Table>> tables_;
};

// Keyed by (label, property); the distinct-value memo uses the empty label.
using PropertyLookupMemo = GenerationMemo<PropertyValueTable>;
using DistinctValueMemo = GenerationMemo<DistinctValueTable>;

}  // namespace korvel
