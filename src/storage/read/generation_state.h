// GenerationState: derived, memtable-dependent state shared by the session and its snapshots,
// valid for one generation. The generation advances whenever what the memtable says may have
// changed; a reader may only store results while the generation it computed them in is current.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "storage/read/claim_delta.h"
#include "storage/read/property_memo.h"
#include "storage/read/transactional_property_map.h"

namespace korvel {

// Live node counts: per label name (each at least 1 and at most the total) and in total.
struct NodeCountSet {
    std::unordered_map<std::string, uint64_t> labels;
    uint64_t total = 0;
};

// What one staged node write does to the counts: the labels of its live previous version (none
// when it did not exist), whether a new version exists (false for a tombstone) and its labels.
struct NodeDelta {
    std::optional<std::set<std::string>> previous;
    bool new_exists = false;
    std::set<std::string> labels;
};

// The counts after applying the deltas, or nullopt when they cannot be trusted (a decrement
// below zero or of a missing label, an overflow, or a label count above the total). Cancelled
// or Timeout when the thread's installed limits stop it (paced per delta).
StorageResult<std::optional<NodeCountSet>> carry_counts(const NodeCountSet& counts,
                                                        const std::vector<NodeDelta>& deltas);

class NodeCountCache {
public:
    // The total (no label) or the label's count (0 when the set lacks it); nullopt when no set
    // is installed.
    std::optional<uint64_t> get(const std::optional<std::string>& label) const;
    // Installs the set, or empties the cache when a label count is 0 or above the total.
    void install(uint64_t total, std::unordered_map<std::string, uint64_t> labels);
    // The installed set, if any (immutable once installed).
    std::shared_ptr<const NodeCountSet> current() const;

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const NodeCountSet> set_;
};

class GenerationState {
public:
    // What a snapshot shares while it is bound to one generation.
    struct Binding {
        uint64_t generation = 0;
        std::shared_ptr<NodeCountCache> count_cache;
        std::shared_ptr<const TransactionalPropertyMap> property_map;
    };

    GenerationState();

    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Starts a new generation (schema statements): memos and property map emptied, the count
    // cache of the current generation kept.
    void advance();
    // What a commit with node writes carries into the next generation: the property map
    // through the claim delta (empty without one), and the current counts through the node
    // deltas when the slot holds counts and deltas exist (else no counts). Reads only, so the
    // commit makes it before its durable writes, with the writer lock held (nothing else
    // advances the generation meanwhile): Cancelled or Timeout when the thread's installed
    // limits stop it.
    struct Carried {
        std::shared_ptr<const TransactionalPropertyMap> property_map;
        std::optional<NodeCountSet> counts;
    };
    StorageResult<Carried> carry(const std::optional<ClaimDelta>& claims,
                                 const std::optional<std::vector<NodeDelta>>& deltas) const;
    // After a commit with node writes: a new generation with emptied memos and what `carried`
    // holds.
    void advance_after_commit(Carried carried);
    // carry(), uncut, then advance_after_commit().
    void advance_after_commit(const std::optional<ClaimDelta>& claims,
                              const std::optional<std::vector<NodeDelta>>& deltas);
    // After a flush: an empty property map (its nodes left the memtable); same generation.
    void reset_property_map();
    // The count cache of generation g, or null when the slot is stamped otherwise.
    std::shared_ptr<NodeCountCache> count_cache(uint64_t g) const;
    // Binds a snapshot to the current generation: the generation's count cache (created empty
    // when the slot belongs to another generation) and the current property map.
    Binding bind();
    std::shared_ptr<const TransactionalPropertyMap> property_map() const;
    // Replaces the property map by `next` if it is still `expected` (no commit, flush or advance
    // replaced it since `expected` was read); returns whether it did.
    bool install_property_map(const std::shared_ptr<const TransactionalPropertyMap>& expected,
                              std::shared_ptr<const TransactionalPropertyMap> next);
    // The memos of the current generation; the writer side replaces them with empty ones
    // whenever the generation advances.
    std::shared_ptr<PropertyLookupMemo> property_lookup_memo() const;
    std::shared_ptr<DistinctValueMemo> distinct_value_memo() const;
    // Installs counts computed for generation g, if g is still current.
    void insert_counts(uint64_t g, uint64_t total, std::unordered_map<std::string, uint64_t> labels);

private:
    std::mutex update_;  // serialises the writer side
    std::atomic<uint64_t> generation_{0};
    mutable std::shared_mutex slot_mu_;
    uint64_t slot_stamp_ = 0;
    std::shared_ptr<NodeCountCache> slot_cache_;
    mutable std::shared_mutex map_mu_;
    std::shared_ptr<const TransactionalPropertyMap> property_map_;
    mutable std::shared_mutex lookup_memo_mu_;
    std::shared_ptr<PropertyLookupMemo> lookup_memo_;
    mutable std::shared_mutex distinct_memo_mu_;
    std::shared_ptr<DistinctValueMemo> distinct_memo_;
};

}  // namespace korvel
