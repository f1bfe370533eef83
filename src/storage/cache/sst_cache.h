// SstCache: typed in-memory caches of decoded pieces of sorted-table objects (object bytes,
// node row groups, Parquet metadata, property side-cars, bloom side-cars, search-index
// readers) with byte budgets, a registry of the cached paths that prunes entries whose objects
// left the manifest, and operation counters. One per Client, and one process-wide for the
// writer sessions. Shared by handle (std::shared_ptr); every operation is thread-safe and none
// fails: an entry that cannot be cached is dropped and the caller keeps its own reference.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/cache/cache_path_registry.h"
#include "storage/cache/tier/lru_cache.h"

namespace arrow {
class Array;
}
namespace parquet {
class FileMetaData;
}

namespace korvel {

struct Manifest;

// The decoded columns of one node-table row group: per batch, its column arrays (a read that
// needs only some columns leaves the others null), and values derived from them by name (the
// properties parsed out of the overflow documents, one opaque value per batch, which the
// reader that made them knows) with the bytes they hold.
struct DecodedRowGroup {
    std::vector<std::vector<std::shared_ptr<arrow::Array>>> batches;
    std::map<std::string, std::vector<std::shared_ptr<const void>>, std::less<>> derived;
    // Facts of the whole row group by a key of the reader's (which rows a label keeps, the id
    // order), one opaque value each; their bytes count in `derived_bytes` too.
    std::map<std::string, std::shared_ptr<const void>, std::less<>> facts;
    uint64_t derived_bytes = 0;
};

// A decoded legacy property side-car, ordered by key bytes.
struct UniqueSidecar {
    std::map<std::string, NodeId> entries;
};
struct EqualitySidecar {
    std::map<std::string, std::vector<NodeId>> entries;
};
using PropertySidecarMap = std::variant<UniqueSidecar, EqualitySidecar>;

// A decoded bloom side-car (owned by the reader that decoded it) and its block count.
struct BloomEntry {
    std::shared_ptr<const void> filter;
    uint32_t block_count = 0;
};

// An opened search-index reader: kinds 0 and 1 full-text, 2 and 3 vector. `weight` is the
// entry's weight less its key charge (path length + 192).
struct SearchIndexEntry {
    uint32_t kind = 0;
    std::shared_ptr<const void> reader;
    uint64_t weight = 0;
};

// The answer of the vector admission check: the weight, or a refusal with the capacity.
struct VectorAdmission {
    bool admitted = false;
    uint64_t weight = 0;
    uint64_t capacity = 0;
};

struct SstCacheCounters {
    static constexpr size_t kCount = 47;
    std::array<std::atomic<uint64_t>, kCount> values{};
    void bump(size_t i) { values[i].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(size_t i) const { return values[i].load(std::memory_order_relaxed); }
};

// What Client.cache_stats reports of its own instance.
struct SstCacheStats {
    uint64_t hits = 0, misses = 0, inserts = 0, usage_bytes = 0;
};

class SstCache {
public:
    template <class T>
    struct Weighted {
        T value{};
        uint64_t weight = 0;
    };
    using RowGroupKey = std::pair<std::string, uint64_t>;
    struct RowGroupKeyHash {
        size_t operator()(const RowGroupKey& k) const;
    };
    template <class T>
    using PathCache = tier::LruCache<std::string, Weighted<T>>;

    // Capacities in bytes: object bytes, decoded row groups, property side-cars, the registry
    // budget, then Parquet metadata, edge streams, edge readers, bloom filters, search indexes.
    static std::shared_ptr<SstCache> create(uint64_t object_bytes, uint64_t decoded_row_groups,
                                            uint64_t property_sidecars, uint64_t registry_budget,
                                            uint64_t parquet_metadata, uint64_t edge_streams,
                                            uint64_t edge_readers, uint64_t bloom_filters,
                                            uint64_t search_indexes);
    // The process-wide instance from CacheConfig::global(), or null when all its budgets are 0.
    static std::shared_ptr<SstCache> global_init();
    // A per-client instance: `cache_bytes` for object bytes, the rest from the environment
    // (MiB budgets, unfitted).
    static std::shared_ptr<SstCache> for_client(uint64_t cache_bytes);

    std::optional<SharedBytes> get_object_bytes(const std::string& path);
    void insert_object_bytes(const std::string& path, SharedBytes bytes);
    std::optional<std::shared_ptr<const DecodedRowGroup>> get_decoded_row_group(const std::string& path,
                                                                                uint64_t row_group);
    void insert_decoded_row_group(const std::string& path, uint64_t row_group,
                                  std::shared_ptr<const DecodedRowGroup> columns);
    // What an entry is charged: its key, the memory its arrays hold (each buffer once, by its
    // capacity) and its derived bytes.
    static uint64_t decoded_row_group_weight(const std::string& path, const DecodedRowGroup* columns);
    std::optional<std::shared_ptr<const parquet::FileMetaData>> get_parquet_metadata(const std::string& path);
    void insert_parquet_metadata(const std::string& path, std::shared_ptr<const parquet::FileMetaData> metadata);
    std::optional<std::shared_ptr<const PropertySidecarMap>> get_property_sidecar(const std::string& path);
    void insert_unique_sidecar(const std::string& path, std::shared_ptr<const PropertySidecarMap> map);
    void insert_equality_sidecar(const std::string& path, std::shared_ptr<const PropertySidecarMap> map);
    // Decoded or verified pieces of an edge table (pages, page directories), each at a position
    // inside the object; the reader that stored one knows its type.
    std::optional<std::shared_ptr<const void>> get_edge_page(const std::string& path, uint64_t position);
    void insert_edge_page(const std::string& path, uint64_t position, std::shared_ptr<const void> page,
                          uint64_t bytes);
    std::optional<BloomEntry> get_bloom_filter(const std::string& path);
    void insert_bloom_filter(const std::string& path, BloomEntry bloom);
    std::optional<SearchIndexEntry> get_search_index(const std::string& path);
    static VectorAdmission vector_index_admission(SstCacheCounters& counters, uint64_t capacity,
                                                  uint64_t path_len, uint64_t object_size,
                                                  uint64_t point_count, uint64_t dimension);
    VectorAdmission insert_vector_index(const std::string& path, std::shared_ptr<const void> reader,
                                        uint64_t object_bytes, uint64_t point_count, uint64_t dimension);
    // `block_table_slots` and `block_table_string_bytes` describe the reader's decoded footer.
    void insert_text_index(const std::string& path, std::shared_ptr<const void> reader,
                           uint64_t block_table_slots, uint64_t block_table_string_bytes);
    // Inserts a search-index entry of any kind (0 to 3) under the common protocol.
    void insert_search_index(const std::string& path, SearchIndexEntry entry);

    // Evicts the entries of the namespace rooted at `namespace_root` whose objects the manifest
    // no longer lists, and refuses such paths from now on.
    void prune_to_manifest(const std::string& namespace_root, const Manifest& manifest);

    bool contains_key(const CachePathKey& key) const;
    SstCacheStats stats() const;
    // The bytes charged to the decoded row groups now.
    uint64_t decoded_row_group_bytes() const;
    SstCacheCounters& counters() { return *counters_; }
    CachePathRegistry& registry() { return *registry_; }
    uint64_t search_index_capacity() const { return capacities_.search_indexes; }

private:
    struct Capacities {
        uint64_t object_bytes, decoded_row_groups, property_sidecars, registry, parquet_metadata,
            edge_streams, edge_readers, bloom_filters, search_indexes;
    };
    explicit SstCache(Capacities c);
    // Removes the entry of `key` from its typed cache (as a removal: listeners ignore it).
    void remove_key(const CachePathKey& key);
    template <class Cache, class K, class V>
    void insert_entry(Cache& cache, CachePathKey path_key, const K& key, V value, uint64_t capacity);

    Capacities capacities_;
    std::shared_ptr<CachePathRegistry> registry_;
    std::shared_ptr<SstCacheCounters> counters_;
    std::unique_ptr<PathCache<SharedBytes>> object_bytes_;
    std::unique_ptr<tier::LruCache<RowGroupKey, Weighted<std::shared_ptr<const DecodedRowGroup>>, RowGroupKeyHash>>
        decoded_row_groups_;
    std::unique_ptr<PathCache<std::shared_ptr<const PropertySidecarMap>>> property_sidecars_;
    std::unique_ptr<PathCache<std::shared_ptr<const parquet::FileMetaData>>> parquet_metadata_;
    std::unique_ptr<tier::LruCache<RowGroupKey, Weighted<std::shared_ptr<const void>>, RowGroupKeyHash>> edge_streams_;
    std::unique_ptr<PathCache<std::shared_ptr<const void>>> edge_readers_;
    std::unique_ptr<PathCache<BloomEntry>> bloom_filters_;
    std::unique_ptr<PathCache<SearchIndexEntry>> search_indexes_;
};

}  // namespace korvel
