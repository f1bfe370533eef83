// Adjacency: the in-memory CSR view of every edge of one edge type in one direction across
// the edge tables of one manifest version (sorted keys, u32 offsets, partners with their LSN
// and tombstone flag), and AdjacencyCache, the byte-budgeted cache that shares built
// adjacencies between snapshots. Entries are keyed by the store instance too (its
// process-unique number), so two stores with the same namespace text in one process never
// share an adjacency.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/manifest/manifest.h"
#include "storage/paths.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/store/object_store.h"

namespace korvel {

struct AdjacencyKey {
    std::string edge_type;
    std::shared_ptr<const std::string> namespace_prefix;  // the namespace's object prefix
    uint64_t manifest_version = 0;
    uint8_t direction = 0;  // 0 outgoing (forward tables), 1 incoming (inverse tables)
    uint64_t store_instance = 0;  // RangeCache::store_instance_id of the namespace's store

    bool operator==(const AdjacencyKey& o) const;
};

struct Adjacency;

// One key's run of partners in an adjacency, ascending by partner id. A view: valid while
// the adjacency lives.
struct AdjacencyPartners {
    const Adjacency* adjacency = nullptr;
    uint32_t begin = 0, end = 0;  // positions in Adjacency::partners

    size_t size() const { return end - begin; }
    const NodeId& partner(size_t i) const;
    uint64_t lsn(size_t i) const;
    bool tombstone(size_t i) const;
};

// Compressed: partners are 32-bit ordinals into `ids` (the distinct partner ids, ascending)
// with the tombstone flag in the top bit, and LSNs are 32-bit offsets from `lsn_base` whenever
// the table versions span less than 2^32 LSNs. At ten million edges this is under half the
// size of 16-byte partner ids with 64-bit LSNs, and a count reads neither.
struct Adjacency {
    static constexpr uint32_t kTombstoneBit = 0x80000000u;

    std::string edge_type;
    uint8_t direction = 0;
    uint64_t manifest_version = 0;
    std::vector<NodeId> keys;          // ascending, distinct
    std::vector<uint32_t> offsets;     // keys.size() + 1
    std::vector<uint32_t> live;        // per key: partners whose newest version is not a tombstone
    std::vector<NodeId> ids;           // distinct partner ids, ascending
    std::vector<uint32_t> partners;    // ordinal into `ids` | kTombstoneBit; ascending within each key
    uint64_t lsn_base = 0;
    std::vector<uint32_t> lsn_offsets;  // parallel to partners: lsn - lsn_base; empty when wide
    std::vector<uint64_t> wide_lsns;    // parallel to partners when the offsets do not fit 32 bits
    // Open-addressing index over keys (slot value: key index + 1, 0 empty), so a lookup costs
    // a couple of cache misses instead of a bisection over the whole key array.
    std::vector<uint32_t> slots;

    // Fills `slots` from `keys`; called once by the build.
    void index_keys();

    // The key's edges, or none when it has none. No allocation.
    std::optional<AdjacencyPartners> partners_of(const NodeId& key) const;
    // The live partner count of each probe (0 when it is not a key), overlapping the memory
    // accesses of groups of probes. `out` has the size of `probes`.
    void live_counts(std::span<const NodeId> probes, std::span<uint64_t> out) const;
    // Bytes the cache charges for this adjacency under `key`.
    uint64_t estimated_bytes(const AdjacencyKey& key) const;
};

inline const NodeId& AdjacencyPartners::partner(size_t i) const {
    return adjacency->ids[adjacency->partners[begin + i] & ~Adjacency::kTombstoneBit];
}

inline uint64_t AdjacencyPartners::lsn(size_t i) const {
    if (adjacency->lsn_offsets.empty()) return adjacency->wide_lsns[begin + i];
    return adjacency->lsn_base + adjacency->lsn_offsets[begin + i];
}

inline bool AdjacencyPartners::tombstone(size_t i) const {
    return (adjacency->partners[begin + i] & Adjacency::kTombstoneBit) != 0;
}

// Where the whole bytes of a table come from: the client's whole-object byte cache when the
// caller has one (lookup first, then offer what was read from the store).
struct WholeObjectSource {
    std::function<std::optional<SharedBytes>(const std::string& key)> lookup;
    std::function<void(const std::string& key, const SharedBytes& bytes)> offer;
};

namespace adjacency {
// Merges the edge tables of `edge_type` in `direction` listed by the manifest (in list order;
// on equal LSNs the table met first wins). More than 2^32 - 1 edges or 2^31 - 1 distinct
// partners is refused.
StorageResult<std::shared_ptr<const Adjacency>> build_adjacency(const Manifest& manifest, const NamespacePaths& paths,
                                                                const StoreHandle& store,
                                                                const WholeObjectSource& objects,
                                                                const std::string& edge_type, uint8_t direction);
// The merge step of a build over tables already scanned, listed in manifest order.
StorageResult<std::shared_ptr<const Adjacency>> merge_tables(std::vector<std::vector<EdgeScanRow>> tables,
                                                             const std::string& edge_type, uint8_t direction,
                                                             uint64_t manifest_version);
}  // namespace adjacency

class AdjacencyCache {
public:
    explicit AdjacencyCache(uint64_t budget_bytes);

    struct Counters {
        uint64_t hits, misses, builds, evictions;
    };
    using Builder = std::function<StorageResult<std::shared_ptr<const Adjacency>>()>;

    // The cached adjacency, counting a hit or a miss.
    std::shared_ptr<const Adjacency> get(const AdjacencyKey& key);
    // Stores a freshly built adjacency (evicting the oldest manifest versions first) unless it
    // alone exceeds the budget; returns the adjacency to use, which is the stored one when
    // another builder got there first.
    std::shared_ptr<const Adjacency> insert_after_build(const AdjacencyKey& key, std::shared_ptr<const Adjacency> built);
    // get, and on a miss one build per key at a time: concurrent callers of the same key wait
    // for that build and share its result; a failed build is retried by the next waiter.
    StorageResult<std::shared_ptr<const Adjacency>> get_or_build(const AdjacencyKey& key, const Builder& build);

    Counters counters() const;
    uint64_t used_bytes() const;
    size_t size() const;

private:
    struct Hash {
        uint64_t seed;
        size_t operator()(const AdjacencyKey& k) const;
    };
    struct Entry {
        std::shared_ptr<const Adjacency> value;
        uint64_t bytes = 0;
    };
    // Table operations, called with mu_ held.
    Entry* find(const AdjacencyKey& key);
    std::optional<Entry> insert_entry(const AdjacencyKey& key, Entry value);
    std::optional<Entry> remove_entry(const AdjacencyKey& key);

    mutable std::mutex mu_;
    std::condition_variable built_;
    std::unordered_map<AdjacencyKey, Entry, Hash> table_;
    std::unordered_set<AdjacencyKey, Hash> building_;
    uint64_t used_ = 0;
    uint64_t budget_ = 0;
    std::atomic<uint64_t> hits_{0}, misses_{0}, builds_{0}, evictions_{0};
};

}  // namespace korvel
