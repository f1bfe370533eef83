/*
 * Keeps data read or decoded from stored objects in a set of typed memory caches, one weight
 * budget per cache, tied together by one path registry. A getter looks only in its typed cache. An
 * inserter works out a weight in bytes and hands the entry to insert_entry, which keeps it only
 * while the registry counts its path as live and has room for it. Evictions reach the registry
 * through a listener, so its mutex is not held across an insert into a typed cache.
 * prune_to_manifest replaces the live paths of a namespace and drops the entries that fall outside
 * them.
 */
#include "storage/cache/sst_cache.h"

#include <arrow/array.h>
#include <arrow/util/byte_size.h>

#include <unordered_set>
#include <parquet/metadata.h>

#include "core/hash.h"
#include "storage/cache/cache_config.h"
#include "storage/cache/cache_env.h"
#include "storage/manifest/manifest.h"

namespace korvel {
namespace {

// Weights saturate instead of wrapping: a sum that overflows becomes UINT64_MAX, which exceeds any
// smaller capacity and is refused, where a wrapped sum would look tiny and be let in.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The test for b != 0 comes first because it guards the division; a zero factor then takes the
// plain product, 0.
uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
// Floors at 0, so a registry whose scope records already exceed its budget shows no room rather
// than a huge wrapped value.
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// The flat 192 on top of the path length is also written out in vector_index_admission, and
// insert_vector_index subtracts this charge from that result, so the two must change together.
uint64_t key_charge(const std::string& path) { return add(path.size(), 192); }

// Counter indices reported by Client.cache_stats and bumped by the operations below.
enum Counter : size_t {
    // The numbers are explicit and have gaps. Renumbering one moves its count to another reported
    // slot, and a new counter needs a number that is not already in use.
    kObjectHit = 0, kObjectMiss = 1, kObjectInsert = 2,
    kMetadataHit = 3, kMetadataMiss = 4, kMetadataInsert = 5,
    kRowGroupHit = 12, kRowGroupMiss = 13, kRowGroupInsert = 14,
    kSidecarInsert = 41,
    kBloomHit = 42, kBloomMiss = 43, kBloomInsert = 44,
    kVectorRefused = 45,
};

// Builds one typed cache whose evictions are reported to the registry. The listener holds the
// registry weakly, so a cache does not keep it alive, and passes `held` along so the registry can
// ask whether a key is in its cache at that moment.
template <class Cache>
std::unique_ptr<Cache> make_cache(uint64_t capacity, const std::weak_ptr<CachePathRegistry>& registry,
                                  std::function<CachePathKey(const typename Cache::Key&,
                                                             const typename Cache::Value&)> path_key,
                                  std::function<bool(const CachePathKey&)> held) {
    typename Cache::Settings s;
    // A budget of 0 still gives the tier a capacity of 1, but the admit rule below compares with
    // the original 0. As the inserters here charge at least 192 for the key, such a cache stays
    // empty.
    s.capacity = std::max<uint64_t>(capacity, 1);
    s.shards = 1;
    s.high_priority_ratio = 0.9;
    s.weigher = [](const auto&, const auto& v) { return v.weight; };
    s.admit = [capacity](const auto&, const auto&, uint64_t w) { return w <= capacity; };
    s.listener = [registry, path_key, held](tier::Event e, const auto& k, const auto& v) {
        CachePathRegistry::on_evict(registry, e, path_key(k, v), held);
    };
    return std::make_unique<Cache>(std::move(s));
}

// Maps a cache keyed by path alone to registry keys; the row group is fixed at 0, which must match
// the 0 the inserters pass in their CachePathKey.
template <class Cache>
std::function<CachePathKey(const typename Cache::Key&, const typename Cache::Value&)> by_path(CachePathKind kind) {
    return [kind](const auto& k, const auto&) { return CachePathKey{kind, k, 0}; };
}

// Estimates the memory of a decoded side-car from its entries. An equality entry with a 10-byte
// key and room for 4 ids counts 10 + 4 * 16 + 96 = 170; the id list is charged by capacity, since
// reserved but unused slots take memory too.
uint64_t sidecar_weight(const std::string& path, const PropertySidecarMap& map) {
    uint64_t w = key_charge(path);
    if (auto* u = std::get_if<UniqueSidecar>(&map)) {
        for (const auto& [k, id] : u->entries) w = add(w, add(k.size(), 112));
    } else {
        for (const auto& [k, ids] : std::get<EqualitySidecar>(map).entries)
            w = add(w, add(add(k.size(), mul(ids.capacity(), 16)), 96));
    }
    return w;
}

}  // namespace

// The multiplier is odd, so different row groups of one path give different products modulo 2^64
// and spread over the table; row group 0 leaves the path hash as it is.
size_t SstCache::RowGroupKeyHash::operator()(const RowGroupKey& k) const {
    return static_cast<size_t>(xxh3_64(k.first) ^ (k.second * 0x9E3779B97F4A7C15ull));
}

SstCache::SstCache(Capacities c)
    : capacities_(c),
      registry_(std::make_shared<CachePathRegistry>(c.registry)),
      counters_(std::make_shared<SstCacheCounters>()) {
    // A weak reference, since the registry is owned by this object and the listeners only need it
    // while it exists.
    std::weak_ptr<CachePathRegistry> r = registry_;
    // The typed caches are members, so they never outlive the listener's `this`.
    auto held = [this](const CachePathKey& k) { return contains_key(k); };
    using RowGroups = std::remove_reference_t<decltype(*decoded_row_groups_)>;
    object_bytes_ = make_cache<PathCache<SharedBytes>>(c.object_bytes, r,
                                                       by_path<PathCache<SharedBytes>>(CachePathKind::ObjectBytes), held);
    decoded_row_groups_ = make_cache<RowGroups>(c.decoded_row_groups, r, [](const RowGroupKey& k, const auto&) {
        return CachePathKey{CachePathKind::DecodedRowGroup, k.first, k.second};
    }, held);
    using Sidecars = PathCache<std::shared_ptr<const PropertySidecarMap>>;
    property_sidecars_ = make_cache<Sidecars>(c.property_sidecars, r, by_path<Sidecars>(CachePathKind::PropertySidecar), held);
    using Metadata = PathCache<std::shared_ptr<const parquet::FileMetaData>>;
    parquet_metadata_ = make_cache<Metadata>(c.parquet_metadata, r, by_path<Metadata>(CachePathKind::ParquetMetadata), held);
    using Opaque = PathCache<std::shared_ptr<const void>>;
    using EdgePages = std::remove_reference_t<decltype(*edge_streams_)>;
    edge_streams_ = make_cache<EdgePages>(c.edge_streams, r, [](const RowGroupKey& k, const auto&) {
        return CachePathKey{CachePathKind::EdgeStream, k.first, k.second};
    }, held);
    edge_readers_ = make_cache<Opaque>(c.edge_readers, r, by_path<Opaque>(CachePathKind::EdgeReader), held);
    bloom_filters_ = make_cache<PathCache<BloomEntry>>(c.bloom_filters, r,
                                                       by_path<PathCache<BloomEntry>>(CachePathKind::BloomFilter), held);
    // Text and vector indexes share this cache and its budget. The key is only the path, so the
    // registry kind has to be read from the stored value: kinds 0 and 1 are text, higher ones
    // vector. insert_search_index uses the same split, and the two must agree or an eviction would
    // report a key that was never registered.
    search_indexes_ = make_cache<PathCache<SearchIndexEntry>>(
        c.search_indexes, r, [](const std::string& k, const Weighted<SearchIndexEntry>& v) {
            return CachePathKey{v.value.kind <= 1 ? CachePathKind::TextIndex : CachePathKind::VectorIndex, k, 0};
        }, held);
}

// The nine budgets are positional and of one type, so swapping two of them still compiles; their
// order must follow the fields of Capacities.
std::shared_ptr<SstCache> SstCache::create(uint64_t object_bytes, uint64_t decoded_row_groups,
                                           uint64_t property_sidecars, uint64_t registry_budget,
                                           uint64_t parquet_metadata, uint64_t edge_streams,
                                           uint64_t edge_readers, uint64_t bloom_filters,
                                           uint64_t search_indexes) {
    return std::shared_ptr<SstCache>(new SstCache({object_bytes, decoded_row_groups, property_sidecars,
                                                   registry_budget, parquet_metadata, edge_streams,
                                                   edge_readers, bloom_filters, search_indexes}));
}

// Returns one shared cache for the process, built on the first call from the global configuration;
// the static initialisation makes concurrent first calls wait for a single build. The result is
// null when all budgets are 0, so callers must check it.
std::shared_ptr<SstCache> SstCache::global_init() {
    // Never destroyed: a daemon thread may still be inside a read at exit.
    static const auto* cache = new std::shared_ptr<SstCache>([]() -> std::shared_ptr<SstCache> {
        const CacheConfig& c = CacheConfig::global();
        uint64_t sum = 0;
        // The saturating sum matters for the zero test below: two budgets of 2^63 would wrap to 0
        // with plain addition and turn caching off.
        for (uint64_t b : {c.sst_bytes, c.decoded_node_rg_bytes, c.property_sidecar_bytes, c.sst_metadata_bytes,
                           c.edge_stream_bytes, c.edge_reader_bytes, c.bloom_filter_bytes, c.search_index_bytes})
            sum = add(sum, b);
        if (sum == 0 && c.cache_path_registry_bytes == 0) return nullptr;
        return create(c.sst_bytes, c.decoded_node_rg_bytes, c.property_sidecar_bytes,
                      c.cache_path_registry_bytes, c.sst_metadata_bytes, c.edge_stream_bytes,
                      c.edge_reader_bytes, c.bloom_filter_bytes, c.search_index_bytes);
    }());
    return *cache;
}

// Makes a new cache on each call. `cache_bytes` sizes only the object-bytes cache; the other
// budgets come from the environment or the defaults given here. The text and vector budgets are
// added into one pool, so with the defaults of 512 each either kind may fill up to 1024.
std::shared_ptr<SstCache> SstCache::for_client(uint64_t cache_bytes) {
    using cache::env_mib;
    uint64_t row_groups = env_mib("KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
    uint64_t sidecars = env_mib("KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
    uint64_t registry = env_mib("KORVEL_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
    uint64_t metadata = env_mib("KORVEL_SST_METADATA_CACHE_BUDGET_MIB", 64);
    uint64_t streams = env_mib("KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
    uint64_t readers = env_mib("KORVEL_EDGE_READER_CACHE_BUDGET_MIB", 256);
    uint64_t blooms = env_mib("KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
    uint64_t text = env_mib("KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", 512);
    uint64_t vector = env_mib("KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", 512);
    return create(cache_bytes, row_groups, sidecars, registry, metadata, streams, readers, blooms,
                  add(text, vector));
}

// Registers the entry's path (making room by evicting other registered entries), inserts
// without the registry lock, then checks under it that the entry is still wanted: this keeps
// the registry an exact list of what the typed caches hold.
template <class Cache, class K, class V>
void SstCache::insert_entry(Cache& cache, CachePathKey path_key, const K& key, V value, uint64_t capacity) {
    // Checked before the registry is touched, so an entry that could never fit does not push out
    // registered ones.
    if (value.weight > capacity) return;
    const uint64_t cost = key_charge(path_key.path);
    {
        std::lock_guard lock(registry_->mutex());
        // Stops before evicting anything when the path could not fit even in an otherwise empty
        // registry. With a budget of 1000, 900 taken by scope records and a 20-byte path, the cost
        // is 212 but only 100 is left, so the insert is dropped.
        if (!registry_->is_live(path_key.path) || sub(registry_->budget(), registry_->scope_bytes()) < cost)
            return;
        // Each round frees one registered entry, from whichever typed cache it is in, and removes
        // both the value and its registration under the same lock. The loop ends when the key is
        // admitted or nothing is left to evict.
        while (!registry_->admits(path_key)) {
            auto victim = registry_->any_registered();
            if (!victim) return;
            remove_key(*victim);
            registry_->unregister(*victim);
        }
    }
    // The lock is released by now because this insert can evict other entries, and their listeners
    // report to the registry.
    cache.insert(key, std::move(value));
    // Between the two locked sections a prune may have retired the path, or the new entry may
    // already have been refused or evicted, so the outcome is settled again here.
    std::lock_guard lock(registry_->mutex());
    // Not in the cache after all: the registration made above would point at nothing, so it is
    // taken back.
    if (!cache.contains(key)) {
        // The second admits call covers a registration that was lost while the lock was free. If
        // the path is no longer live or finds no room, the value goes too, so no unregistered
        // entry stays cached.
        registry_->unregister(path_key);
    } else if (!registry_->is_live(path_key.path) || !registry_->admits(path_key)) {
        registry_->unregister(path_key);
        remove_key(path_key);
    }
}

// Drops the value from the typed cache that the kind selects and leaves the registry alone, so
// callers unregister the key themselves. A new CachePathKind needs a case both here and in
// contains_key.
void SstCache::remove_key(const CachePathKey& key) {
    switch (key.kind) {
        case CachePathKind::ObjectBytes: object_bytes_->remove(key.path); break;
        case CachePathKind::DecodedRowGroup: decoded_row_groups_->remove({key.path, key.row_group}); break;
        case CachePathKind::ParquetMetadata: parquet_metadata_->remove(key.path); break;
        case CachePathKind::EdgeStream: edge_streams_->remove({key.path, key.row_group}); break;
        case CachePathKind::EdgeReader: edge_readers_->remove(key.path); break;
        case CachePathKind::PropertySidecar: property_sidecars_->remove(key.path); break;
        case CachePathKind::BloomFilter: bloom_filters_->remove(key.path); break;
        case CachePathKind::TextIndex:
        case CachePathKind::VectorIndex: search_indexes_->remove(key.path); break;
    }
}

// Serves the listeners' `held` check; it looks at the typed caches only, not at the registry, and
// does not count as a hit or a miss.
bool SstCache::contains_key(const CachePathKey& key) const {
    switch (key.kind) {
        case CachePathKind::ObjectBytes: return object_bytes_->contains(key.path);
        case CachePathKind::DecodedRowGroup: return decoded_row_groups_->contains({key.path, key.row_group});
        case CachePathKind::ParquetMetadata: return parquet_metadata_->contains(key.path);
        case CachePathKind::EdgeStream: return edge_streams_->contains({key.path, key.row_group});
        case CachePathKind::EdgeReader: return edge_readers_->contains(key.path);
        case CachePathKind::PropertySidecar: return property_sidecars_->contains(key.path);
        case CachePathKind::BloomFilter: return bloom_filters_->contains(key.path);
        case CachePathKind::TextIndex:
        case CachePathKind::VectorIndex: return search_indexes_->contains(key.path);
    }
    return false;
}

std::optional<SharedBytes> SstCache::get_object_bytes(const std::string& path) {
    auto hit = object_bytes_->get(path);
    counters_->bump(hit ? kObjectHit : kObjectMiss);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

void SstCache::insert_object_bytes(const std::string& path, SharedBytes bytes) {
    // Insert counters are bumped before any check, so they count attempts, including entries that
    // are then refused.
    counters_->bump(kObjectInsert);
    // The weight is computed before `bytes` is moved into the entry, as its size can no longer be
    // relied on afterwards.
    uint64_t w = add(key_charge(path), bytes.size());
    insert_entry(*object_bytes_, {CachePathKind::ObjectBytes, path, 0}, path,
                 Weighted<SharedBytes>{std::move(bytes), w}, capacities_.object_bytes);
}

// A found entry may hold a null pointer, because insert_decoded_row_group accepts one; callers
// need to test the pointer as well as the optional.
std::optional<std::shared_ptr<const DecodedRowGroup>> SstCache::get_decoded_row_group(const std::string& path,
                                                                                     uint64_t row_group) {
    auto hit = decoded_row_groups_->get({path, row_group});
    counters_->bump(hit ? kRowGroupHit : kRowGroupMiss);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

void SstCache::insert_decoded_row_group(const std::string& path, uint64_t row_group,
                                        std::shared_ptr<const DecodedRowGroup> columns) {
    counters_->bump(kRowGroupInsert);
    const uint64_t w = decoded_row_group_weight(path, columns.get());
    insert_entry(*decoded_row_groups_, {CachePathKind::DecodedRowGroup, path, row_group}, RowGroupKey{path, row_group},
                 Weighted<std::shared_ptr<const DecodedRowGroup>>{std::move(columns), w},
                 capacities_.decoded_row_groups);
}

namespace {

// Every buffer of `data` (children and dictionary included) not seen before, by capacity: the
// memory the array keeps alive, which a buffer's logical size can understate.
uint64_t held_bytes(const arrow::ArrayData& data, std::unordered_set<const uint8_t*>& seen) {
    uint64_t total = 0;
    // A buffer is identified by its data address, so one shared by several columns or batches is
    // charged once. Taking the larger of capacity and size, with a floor of 0, keeps a negative
    // value from turning into a huge unsigned one.
    for (const auto& buffer : data.buffers)
        if (buffer && seen.insert(buffer->data()).second)
            total = add(total, static_cast<uint64_t>(std::max<int64_t>({0, buffer->capacity(), buffer->size()})));
    for (const auto& child : data.child_data)
        if (child) total = add(total, held_bytes(*child, seen));
    if (data.dictionary) total = add(total, held_bytes(*data.dictionary, seen));
    return total;
}

}  // namespace

// One `seen` set spans all batches, so buffers shared between them are not charged twice. Null
// columns weigh only the path length plus 200; otherwise the bytes recorded as derived from the
// columns are added at the end.
uint64_t SstCache::decoded_row_group_weight(const std::string& path, const DecodedRowGroup* columns) {
    uint64_t w = add(path.size(), 200);
    if (!columns) return w;
    std::unordered_set<const uint8_t*> seen;
    for (const auto& list : columns->batches)
        for (const auto& array : list)
            if (array) w = add(w, held_bytes(*array->data(), seen));
    return add(w, columns->derived_bytes);
}

std::optional<std::shared_ptr<const parquet::FileMetaData>> SstCache::get_parquet_metadata(const std::string& path) {
    auto hit = parquet_metadata_->get(path);
    counters_->bump(hit ? kMetadataHit : kMetadataMiss);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

void SstCache::insert_parquet_metadata(const std::string& path,
                                       std::shared_ptr<const parquet::FileMetaData> metadata) {
    counters_->bump(kMetadataInsert);
    // Charges the serialized length that the metadata object reports. Null metadata is accepted
    // and weighs only its key charge, so get_parquet_metadata can return a present but null
    // pointer.
    uint64_t size = metadata ? static_cast<uint64_t>(std::max<int64_t>(0, metadata->size())) : 0;
    insert_entry(*parquet_metadata_, {CachePathKind::ParquetMetadata, path, 0}, path,
                 Weighted<std::shared_ptr<const parquet::FileMetaData>>{std::move(metadata), add(key_charge(path), size)},
                 capacities_.parquet_metadata);
}

std::optional<std::shared_ptr<const PropertySidecarMap>> SstCache::get_property_sidecar(const std::string& path) {
    auto hit = property_sidecars_->get(path);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

void SstCache::insert_unique_sidecar(const std::string& path, std::shared_ptr<const PropertySidecarMap> map) {
    // A null map is counted here although nothing is stored for it.
    counters_->bump(kSidecarInsert);
    if (!map) return;
    uint64_t w = sidecar_weight(path, *map);
    insert_entry(*property_sidecars_, {CachePathKind::PropertySidecar, path, 0}, path,
                 Weighted<std::shared_ptr<const PropertySidecarMap>>{std::move(map), w}, capacities_.property_sidecars);
}

void SstCache::insert_equality_sidecar(const std::string& path, std::shared_ptr<const PropertySidecarMap> map) {
    insert_unique_sidecar(path, std::move(map));  // same weight rule, same counter
}

// Edge pages reuse the row-group key type, with the page's position in the row-group field; insert
// and lookup must use the same position. Neither touches a counter.
std::optional<std::shared_ptr<const void>> SstCache::get_edge_page(const std::string& path, uint64_t position) {
    auto hit = edge_streams_->get({path, position});
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

void SstCache::insert_edge_page(const std::string& path, uint64_t position, std::shared_ptr<const void> page,
                                uint64_t bytes) {
    if (!page) return;
    // The page is opaque here, so its weight rests on the `bytes` the caller passes; too low a
    // figure lets the cache hold more memory than its budget.
    const uint64_t w = add(key_charge(path), bytes);
    insert_entry(*edge_streams_, {CachePathKind::EdgeStream, path, position}, RowGroupKey{path, position},
                 Weighted<std::shared_ptr<const void>>{std::move(page), w}, capacities_.edge_streams);
}

std::optional<BloomEntry> SstCache::get_bloom_filter(const std::string& path) {
    auto hit = bloom_filters_->get(path);
    counters_->bump(hit ? kBloomHit : kBloomMiss);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

void SstCache::insert_bloom_filter(const std::string& path, BloomEntry bloom) {
    counters_->bump(kBloomInsert);
    // Charges 32 bytes per filter block plus 40 fixed. A filter of 1000 blocks under a 50-byte
    // path weighs 50 + 192 + 32000 + 40 = 32282.
    uint64_t w = add(add(key_charge(path), mul(bloom.block_count, 32)), 40);
    insert_entry(*bloom_filters_, {CachePathKind::BloomFilter, path, 0}, path, Weighted<BloomEntry>{std::move(bloom), w},
                 capacities_.bloom_filters);
}

std::optional<SearchIndexEntry> SstCache::get_search_index(const std::string& path) {
    auto hit = search_indexes_->get(path);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
}

// Estimates what a vector index would weigh from its dimensions and compares that with `capacity`,
// without needing the reader itself. A refusal is counted, and the weight and capacity are
// returned either way so the caller can report them.
VectorAdmission SstCache::vector_index_admission(SstCacheCounters& counters, uint64_t capacity, uint64_t path_len,
                                                 uint64_t object_size, uint64_t point_count, uint64_t dimension) {
    // The body is the largest of three estimates. For an object of 1,000,000 bytes with 1000
    // points of dimension 128 they are 144, 6,000,000 and 1000 * (128 * 8 + 512) = 1,536,000, so
    // the object size decides.
    uint64_t body = std::max({uint64_t{144}, mul(object_size, 6), mul(point_count, add(mul(dimension, 8), 512))});
    uint64_t w = add(add(path_len, 192), body);
    if (w > capacity) {
        counters.bump(kVectorRefused);
        return {false, w, capacity};
    }
    return {true, w, capacity};
}

// `admitted` speaks only of the weight against the budget; insert_entry may still drop the index
// when its path is not live or the registry has no room.
VectorAdmission SstCache::insert_vector_index(const std::string& path, std::shared_ptr<const void> reader,
                                              uint64_t object_bytes, uint64_t point_count, uint64_t dimension) {
    VectorAdmission a = vector_index_admission(*counters_, capacities_.search_indexes, path.size(), object_bytes,
                                               point_count, dimension);
    // The key charge is taken off because insert_search_index adds it again; the stored weight
    // then equals the one that was admitted.
    if (a.admitted) insert_search_index(path, SearchIndexEntry{2, std::move(reader), a.weight - key_charge(path)});
    return a;
}

void SstCache::insert_text_index(const std::string& path, std::shared_ptr<const void> reader,
                                 uint64_t block_table_slots, uint64_t block_table_string_bytes) {
    // The weight follows the block table, not the reader: 1000 slots with 5000 string bytes give
    // 128 + 72000 + 5000 = 77128. Unlike a vector index, a text index that is too heavy is dropped
    // without a counter or a result.
    uint64_t body = add(add(128, mul(block_table_slots, 72)), block_table_string_bytes);
    insert_search_index(path, SearchIndexEntry{1, std::move(reader), body});
}

void SstCache::insert_search_index(const std::string& path, SearchIndexEntry entry) {
    // Kind and weight are read before `entry` is moved into the cache value.
    CachePathKind kind = entry.kind <= 1 ? CachePathKind::TextIndex : CachePathKind::VectorIndex;
    uint64_t w = add(key_charge(path), entry.weight);
    insert_entry(*search_indexes_, {kind, path, 0}, path, Weighted<SearchIndexEntry>{std::move(entry), w},
                 capacities_.search_indexes);
}

// Makes the manifest's files the live set of this namespace and drops cached entries for other
// paths in it. A new sort of side file in the manifest must be added to the list here, or its
// entries are pruned as stale.
void SstCache::prune_to_manifest(const std::string& namespace_root, const Manifest& manifest) {
    std::unordered_set<std::string> live;
    auto add_path = [&](const std::string& relative) { live.insert(namespace_root + "/" + relative); };
    for (const SstDescriptor& d : manifest.ssts) {
        add_path(d.path);
        if (d.bloom) add_path(d.bloom->path);
        for (const auto& u : d.unique_property_indices) add_path(u.path);
        for (const auto& e : d.equality_property_indices) add_path(e.path);
        if (d.label_index) add_path(d.label_index->path);
        if (d.node_locator) add_path(d.node_locator->path);
    }
    std::string scope = namespace_root;
    // The closing slash keeps a root such as `a/b` from also matching paths under `a/bc`.
    if (!scope.ends_with('/')) scope += '/';
    // Held from the forget to the last removal, so the checks in insert_entry see either the old
    // live set or the new one, not the gap between them. An insert already past its first check is
    // caught by its second.
    std::lock_guard lock(registry_->mutex());
    registry_->forget_scope(scope);
    registry_->record_scope(scope, live);
    // Removals made here reach the listeners as removals, which they ignore, so holding the
    // registry lock across them cannot deadlock.
    for (const CachePathKey& k : registry_->stale_keys(scope, live)) {
        remove_key(k);
        registry_->unregister(k);
    }
}

uint64_t SstCache::decoded_row_group_bytes() const { return decoded_row_groups_->usage(); }

// Covers the object-bytes cache only. The four values are read one after another without a common
// lock, so under concurrent use they need not describe the same instant.
SstCacheStats SstCache::stats() const {
    return {counters_->get(kObjectHit), counters_->get(kObjectMiss), counters_->get(kObjectInsert),
            object_bytes_->usage()};
}

}  // namespace korvel
