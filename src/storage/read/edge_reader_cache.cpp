#include "storage/read/edge_reader_cache.h"

#include "core/profile.h"
#include "storage/cache/cache_env.h"
#include "storage/paths.h"
#include "storage/read/snapshot.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

namespace {

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::shared_ptr<EdgeReaderCache> EdgeReaderCache::from_env() {
    return std::make_shared<EdgeReaderCache>(
        cache::snapshot_cache_budget_from_env("KORVEL_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES"));
}

uint64_t EdgeReaderCache::weight(const std::string& key, const PagedEdgeReader& reader) {
    // The reader's decoded tables: its section directory and fence index, beside a fixed part.
    uint64_t w = add(256, key.size());
    w = add(w, 536);
    w = add(w, reader.label().size());
    for (const auto& e : reader.footer().entries) w = add(w, add(56, e.name.size()));
    if (reader.fence()) w = add(w, add(32, reader.fence()->entries.size() * 24));
    return w;
}

StorageResult<PinnedObjectRangeSource> Snapshot::head_pinned(const std::string& location,
                                                             std::optional<uint64_t> expected_size,
                                                             std::string_view mismatch) const {
    const std::string path = paths::normalize_key(location);
    auto meta = store_.store->head(path);
    if (!meta) return err(StorageError(std::move(meta).error()));
    // Ranges are read under this answer's identity, so it must be the object asked for.
    if (meta->location != path) {
        return err(StorageError::corrupted(location, std::string(mismatch) + meta->location));
    }
    if (expected_size && meta->size != *expected_size) {
        return err(StorageError::corrupted(location, "sidecar object size " + std::to_string(meta->size) +
                                                         " differs from manifest size " +
                                                         std::to_string(*expected_size)));
    }
    return RangeCache::pinned_source(store_.store, *meta);
}

StorageResult<PinnedObjectRangeSource> Snapshot::head_sidecar(const std::string& location,
                                                              std::optional<uint64_t> expected_size) const {
    return head_pinned(location, expected_size, "sidecar HEAD returned metadata for unexpected path ");
}

StorageResult<PinnedObjectRangeSource> Snapshot::paged_index_source(const std::string& location,
                                                                    uint64_t expected_size, uint64_t base) const {
    return *KORVEL_TRY(shared_paged_index_source(location, expected_size, base));
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> Snapshot::shared_paged_index_source(
    const std::string& location, uint64_t expected_size, uint64_t base) const {
    // Paged indexes are never rewritten under their names: with the size the manifest records,
    // one HEAD serves the snapshot's later probes, which read through the cache on the index's
    // own page grid (a point probe holds its 4 KiB pages, not the cache's large ones): cells
    // line up with the pages of the index starting at `base`.
    auto key = std::make_tuple(location, expected_size, base);
    {
        std::lock_guard lock(sidecar_sources_->mu);
        if (auto it = sidecar_sources_->entries.find(key); it != sidecar_sources_->entries.end()) return it->second;
    }
    auto source = KORVEL_TRY(head_sidecar(location, expected_size));
    source.use_grid(paged_index::kPageSize, base + paged_index::kHeaderSize);
    auto shared = std::make_shared<const PinnedObjectRangeSource>(std::move(source));
    std::lock_guard lock(sidecar_sources_->mu);
    sidecar_sources_->entries.insert_or_assign(std::move(key), shared);
    return shared;
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> Snapshot::listed_paged_index_source(
    const std::string& relative, uint64_t expected_size) const {
    {
        std::lock_guard lock(sidecar_sources_->mu);
        if (auto hit = sidecar_sources_->listed.find(relative, expected_size)) return hit;
    }
    auto source = KORVEL_TRY(shared_paged_index_source(location_of(relative), expected_size));
    std::lock_guard lock(sidecar_sources_->mu);
    sidecar_sources_->listed.put(relative, expected_size, source);
    return source;
}

StorageResult<std::shared_ptr<const PagedEdgeReader>> Snapshot::fetch_paged_edge_reader(
    const std::string& location) const {
    ProfileGuard scope("Snapshot::fetch_paged_edge_reader");
    if (auto hit = edge_readers_->get(location)) return hit;
    auto source = KORVEL_TRY(head_pinned(location, std::nullopt, "edge HEAD returned metadata for unexpected location "));
    // Pages are cached under the location the cache set's prune derives from the manifest.
    auto reader = KORVEL_TRY(PagedEdgeReader::open(std::move(source), EdgePageCache{sst_cache_, location}));
    edge_readers_->insert(location, reader);
    return reader;
}

}  // namespace korvel
