/*
 * Opens the vector index object behind a manifest descriptor, trying the client's shared reader
 * cache first. A miss costs a metadata request, a size comparison and an 8-byte read of the format
 * tag, which picks the whole-graph or the page-wise path. Conditions that show the object cannot
 * serve come back as an empty optional, while other store failures and refused cache admission
 * come back as errors. Both paths insert what they opened under the location used for the lookup,
 * so a later search can skip the store.
 */
#include "storage/search_read/vector_index_read.h"

#include <algorithm>
#include <cstring>

#include "core/query_deadline.h"
#include "storage/cache/range_source.h"
#include "storage/paths.h"
#include "storage/read/snapshot.h"

namespace korvel {
namespace {

using Opened = std::optional<OpenedVectorIndex>;

// Flat charge per cache entry on top of the key's length. It is added in vector_v5_reader_weight
// and subtracted again in open_v5, so both must use the same value.
constexpr uint64_t kKeyCharge = 192;

// Clamps at UINT64_MAX. The test subtracts instead of adding, because the sum itself could wrap.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The zero test comes first because it guards the division.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// A failed precondition counts like not-found: an object may be at the location, but not the one
// that was asked for.
bool store_says_absent(const StorageError& e) {
    const auto* s = e.get_if<storage_error::ObjectStore>();
    return s && (s->error.kind == ObjectStoreError::Kind::NotFound || s->error.kind == ObjectStoreError::Kind::Precondition);
}

// Errors that show the object is not what the manifest describes: the index cannot serve.
bool shows_unusable_object(const StorageError& e) {
    return store_says_absent(e) || e.is<storage_error::Corrupted>() || e.is<storage_error::Invariant>();
}

// Asks for metadata only. Absence is the answer false, and other store errors are passed on, so an
// outage is not mistaken for a missing object.
StorageResult<bool> object_exists(const Snapshot& snapshot, const std::string& location) {
    KORVEL_TRY(query_deadline::check());
    auto meta = snapshot.store().store->head(paths::normalize_key(location));
    if (meta) return true;
    StorageError e(std::move(meta).error());
    if (store_says_absent(e)) return false;
    return err(std::move(e));
}

// The object can vanish or be replaced between the caller's metadata request and this read, so
// absence is handled here again.
StorageResult<std::optional<SharedBytes>> read_optional_object(const Snapshot& snapshot, const SstDescriptor& d) {
    auto bytes = snapshot.read_object(d);
    if (bytes) return std::optional<SharedBytes>(std::move(*bytes));
    if (store_says_absent(bytes.error())) return std::optional<SharedBytes>();
    return err(std::move(bytes).error());
}

StorageError capacity_error(const std::string& key, uint64_t required, uint64_t capacity) {
    return StorageError(storage_error::CacheCapacity{"vector", key, required, capacity});
}

// Admission is tested twice: on the manifest's numbers before the download, and on the decoded
// graph's own numbers at insertion. Without a cache both tests are skipped and the graph belongs
// to this search alone.
StorageResult<Opened> open_graph(const Snapshot& snapshot, const SstDescriptor& d, const VectorGraphStats& stats,
                                 const std::string& key) {
    SstCache* cache = snapshot.sst_cache().get();
    if (cache) {
        // Another search may have opened it since the first look.
        if (auto hit = cache->get_search_index(key); hit && hit->kind == kVectorGraphCacheKind)
            return Opened(OpenedVectorIndex{std::static_pointer_cast<const sst::vector::LoadedVectorGraph>(hit->reader)});
        // Refused before a byte is read; a missing object is not worth the error.
        const VectorAdmission estimate = SstCache::vector_index_admission(
            cache->counters(), cache->search_index_capacity(), key.size(), d.size_bytes, stats.point_count, stats.dim);
        if (!estimate.admitted) {
            // Runs only on the refusal path, so the extra metadata request costs nothing in the
            // usual case.
            if (!KORVEL_TRY(object_exists(snapshot, key))) return Opened();
            return err(capacity_error(key, estimate.weight, estimate.capacity));
        }
    }
    auto bytes = KORVEL_TRY(read_optional_object(snapshot, d));
    if (!bytes) return Opened();
    auto decoded = sst::vector::decode_vector_graph(bytes->view());
    // Whatever the decoding error is, the bytes are unusable as an index, so the result is empty
    // and not a failure.
    if (!decoded) return Opened();
    auto graph = std::make_shared<const sst::vector::LoadedVectorGraph>(std::move(*decoded));
    if (cache) {
        const VectorAdmission kept =
            cache->insert_vector_index(key, graph, bytes->size(), graph->point_count(), graph->dim);
        // A graph refused here was already read and decoded, but it is still not handed out: the
        // caller gets the error with the weight actually needed.
        if (!kept.admitted) return err(capacity_error(key, kept.weight, kept.capacity));
    }
    return Opened(OpenedVectorIndex{std::move(graph)});
}

StorageResult<Opened> open_v5(const Snapshot& snapshot, const PinnedObjectRangeSource& pinned, const std::string& key) {
    auto source = std::make_shared<const PinnedByteSource>(pinned);
    auto segment = sst::vector::v5::open_segment(source, source->size());
    if (!segment) {
        if (shows_unusable_object(segment.error())) return Opened();
        return err(std::move(segment).error());
    }
    // Too large for the cache is no error: the reader serves this search uncached.
    if (SstCache* cache = snapshot.sst_cache().get()) {
        // The weight is compared with the whole capacity, not with the space left at the moment.
        const uint64_t weight = vector_v5_reader_weight(**segment, key.size());
        if (weight <= cache->search_index_capacity())
            cache->insert_search_index(key, SearchIndexEntry{kVectorV5CacheKind, *segment, weight - (key.size() + kKeyCharge)});
    }
    return Opened(OpenedVectorIndex{std::move(*segment)});
}

}  // namespace

// Example: a key of 40 bytes gives 40 + 192 = 232. One node with 100 code bytes and 16 children
// adds 68 + 100 + 64 = 232, ten pages add 560 and the metric name "cosine" adds 6, in total 1030.
// open_v5 then stores 1030 - 232 = 798 as the entry's own part.
uint64_t vector_v5_reader_weight(const sst::vector::v5::Segment& segment, uint64_t key_length) {
    const sst::vector::v5::Footer& f = segment.footer;
    uint64_t w = sat_add(key_length, kKeyCharge);
    for (const sst::vector::v5::CentroidNode& node : f.nodes)
        w = sat_add(w, sat_add(68, sat_add(node.codes.size(), sat_mul(node.children.size(), 4))));
    w = sat_add(w, sat_mul(f.pages.size(), 56));
    w = sat_add(w, f.metric.size());
    for (const std::string& p : f.filter_properties) w = sat_add(w, p.size());
    return w;
}

StorageResult<std::optional<OpenedVectorIndex>> vector_index_read(const Snapshot& snapshot, const SstDescriptor& d) {
    const std::string key = snapshot.namespace_prefix() + "/" + d.path;
    SstCache* cache = snapshot.sst_cache().get();
    if (cache) {
        // A hit returns before the deadline check and without a store request. The kind has to be
        // compared before the cast, since the cached reader is untyped and a static cast would
        // accept the wrong type. An entry of another kind is treated as a miss.
        if (auto hit = cache->get_search_index(key)) {
            if (hit->kind == kVectorV5CacheKind)
                return Opened(OpenedVectorIndex{std::static_pointer_cast<const sst::vector::v5::Segment>(hit->reader)});
            if (hit->kind == kVectorGraphCacheKind)
                return Opened(OpenedVectorIndex{std::static_pointer_cast<const sst::vector::LoadedVectorGraph>(hit->reader)});
        }
    }
    const auto* stats = std::get_if<VectorGraphStats>(&d.kind_specific.value);
    // A descriptor without graph statistics is turned away before any request is made.
    if (!stats) return Opened();
    KORVEL_TRY(query_deadline::check());

    auto meta = snapshot.store().store->head(paths::normalize_key(key));
    if (!meta) {
        StorageError e(std::move(meta).error());
        if (store_says_absent(e)) return Opened();
        return err(std::move(e));
    }
    // The manifest's size is the cheapest sign of a replaced object, and it is tested before any
    // content is read.
    if (meta->size != d.size_bytes) return Opened();
    const PinnedObjectRangeSource pinned = KORVEL_TRY(RangeCache::pinned_source(snapshot.store().store, *meta));
    auto head = RangeCache::read_range(pinned, 0, 8);
    if (!head) {
        if (shows_unusable_object(head.error())) return Opened();
        return err(std::move(head).error());
    }
    // An object shorter than the tag has no recognizable format.
    if (head->size() != 8) return Opened();
    const std::string_view magic = head->view();
    if (magic == "KORVVG03" || magic == "KORVVG04") return open_graph(snapshot, d, *stats, key);
    if (magic == "KORVVG05") return open_v5(snapshot, pinned, key);
    return Opened();
}

}  // namespace korvel
