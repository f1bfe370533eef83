// NodeCache: results of node lookups by (namespace, generation, label, id), including the
// finding that a node does not exist. One per snapshot (level 1) and one process-wide
// (level 2). Entries are never invalidated: every commit moves readers to a new generation,
// and the oldest generations are evicted first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace korvel {

struct NodeCacheKey {
    std::shared_ptr<const std::string> namespace_path;  // shared with the snapshot
    uint64_t generation = 0;
    std::string label;
    NodeId node_id;

    friend bool operator==(const NodeCacheKey& a, const NodeCacheKey& b) {
        return a.generation == b.generation && a.node_id == b.node_id && a.label == b.label &&
               (a.namespace_path == b.namespace_path ||
                (a.namespace_path && b.namespace_path && *a.namespace_path == *b.namespace_path));
    }
};

// A node as node reads return it, less the lookup label.
struct CachedNode {
    NodeId id;
    uint64_t lsn = 0;
    uint64_t schema_version = 0;
    std::set<std::string> labels;
    PropertyMap properties;
    friend bool operator==(const CachedNode&, const CachedNode&) = default;
};

struct NodeCacheLookup {
    enum class Kind { Miss, CachedAbsent, Cached };
    Kind kind = Kind::Miss;
    std::shared_ptr<const CachedNode> node;  // with Cached: the stored node, never changed
};

struct NodeCacheStats {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    std::atomic<uint64_t> inserts{0};  // every insert call, refused ones included
    std::atomic<uint64_t> evictions{0};
};

// Thread-safe: one mutex per instance, never held across another cache's lock.
class NodeCache {
public:
    explicit NodeCache(uint64_t capacity_bytes);
    ~NodeCache();
    NodeCache(const NodeCache&) = delete;
    NodeCache& operator=(const NodeCache&) = delete;

    // The process-wide cache with the node budget of CacheConfig::global(), or null when that
    // budget is 0. Created on the first call.
    static std::shared_ptr<NodeCache> global();
    // The first of 2^32 generation numbers no other caller in this process receives. Each
    // writer session takes one at open and numbers its committed states from it, so two
    // stores opened under one namespace path (two memory:// stores, a namespace reopened)
    // never share entries, and older sessions' entries are evicted first.
    static uint64_t next_generation_base();

    NodeCacheLookup get(const NodeCacheKey& key);
    // The lookups of `keys` into `out`, which is as long as `keys`: a caller keeps both where it
    // likes.
    void get_many(std::span<const NodeCacheKey> keys, std::span<NodeCacheLookup> out);
    // Stores the result (null: the node does not exist), evicting the oldest generations first.
    // The node is shared, not copied: both cache levels may hold one allocation.
    void insert(NodeCacheKey key, std::shared_ptr<const CachedNode> node);
    void insert(NodeCacheKey key, std::optional<CachedNode> node);

    // Byte estimate of one entry (saturating); a null node is an absent one.
    static uint64_t entry_weight(const NodeCacheKey& key, const CachedNode* node);
    static uint64_t entry_weight(const NodeCacheKey& key, const std::optional<CachedNode>& node) {
        return entry_weight(key, node ? &*node : nullptr);
    }

    const NodeCacheStats& stats() const { return *stats_; }
    std::shared_ptr<const NodeCacheStats> shared_stats() const { return stats_; }
    uint64_t capacity_bytes() const { return capacity_bytes_; }
    uint64_t used_bytes() const;
    size_t len() const;
    // Drops every entry (stats stay), as a newly started process would find the cache.
    void clear();

private:
    // One cached result, also a link of its hash bucket's chain and of its generation's list.
    struct Entry {
        NodeCacheKey key;
        size_t hash = 0;
        Entry* next = nullptr;  // in its bucket
        std::shared_ptr<const CachedNode> node;
        uint64_t weight = 0;
        Entry* older = nullptr;  // neighbours in its generation's list
        Entry* newer = nullptr;
    };
    // One generation's entries from the oldest insert to the newest.
    struct Generation {
        Entry* oldest = nullptr;
        Entry* newest = nullptr;
    };
    // A chain and a bit per hash it holds (see tag): a probe whose bit is clear misses without
    // reading an entry, which in a large cache is a cache miss of its own.
    struct Bucket {
        Entry* head = nullptr;
        uint64_t tags = 0;
    };
    using Order = std::map<uint64_t, Generation>;
    size_t hash(const NodeCacheKey& k) const;
    // The bit of a hash among its bucket's tags: its top six bits, which the bucket index
    // (the low bits) does not use.
    static uint64_t tag(size_t hash) { return uint64_t{1} << (static_cast<uint64_t>(hash) >> 58); }
    Bucket& bucket(size_t hash) { return buckets_[hash & (buckets_.size() - 1)]; }  // at least one
    // The link that points at `key`'s entry, or the null link ending its bucket. With mu_ held
    // and at least one bucket.
    Entry** slot(const NodeCacheKey& key, size_t hash);
    NodeCacheLookup probe(const NodeCacheKey& key, size_t hash);  // with mu_ held
    void unlink(Order::iterator generation, Entry& e);      // with mu_ held
    void append(uint64_t generation, Entry& e);             // with mu_ held
    void erase(Entry& e);                                   // with mu_ held: out of its bucket, freed
    void rebucket(size_t count);                            // with mu_ held; a power of two
    Entry* make_entry();                                    // with mu_ held: blank, in no list

    std::shared_ptr<NodeCacheStats> stats_;
    mutable std::mutex mu_;
    const uint64_t seed_;
    // Chained buckets, a power of two of them (none until the first insert), over entries this
    // cache allocates and frees itself: an eviction unlinks the entry it holds from its bucket
    // by the stored hash, without looking its key up again, and a probe compares hashes before
    // keys. Entries never move, so the generation lists link them directly.
    std::vector<Bucket> buckets_;
    size_t len_ = 0;
    // Entries are made in blocks, each twice the last up to a bound, and a freed one is reused:
    // a cold read inserts into both levels, and an allocation per insert was a visible share
    // of it. The blocks are held until the cache goes; they hold at most as many entries as the
    // cache once did, each a fraction of the weight it was charged.
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    Entry* free_ = nullptr;  // linked through `next`
    // The eviction order: generations ascending, each oldest insert first.
    Order order_;
    uint64_t used_bytes_ = 0;
    const uint64_t capacity_bytes_;
};

// Byte estimate of a stored value: 32 plus what it holds on the heap (saturating).
uint64_t estimated_bytes(const Value& v);

}  // namespace korvel
