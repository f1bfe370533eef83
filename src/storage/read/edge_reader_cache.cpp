/*
 * Opens paged edge readers and keeps them for reuse, charging each an estimated size. A lookup by
 * location goes through the snapshot's reader cache; a lookup by manifest position tries the
 * shared table memo first, then takes the location route and stores the result in the memo as
 * well. Both stores use the same weight.
 */
#include "storage/read/edge_reader_cache.h"

#include "core/profile.h"
#include "storage/cache/cache_env.h"
#include "storage/cache/range_source.h"
#include "storage/paths.h"
#include "storage/read/snapshot.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

namespace {

// Saturates instead of wrapping, since a wrapped sum would make a huge reader look almost free.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::shared_ptr<EdgeReaderCache> EdgeReaderCache::from_env() {
    return std::make_shared<EdgeReaderCache>(
        cache::snapshot_cache_budget_from_env("KORVEL_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES"));
}

uint64_t EdgeReaderCache::weight(const std::string& key, const PagedEdgeReader& reader) {
    // The reader's decoded tables: its section directory and fence index, beside a fixed part.
    uint64_t w = add(256, key.size());
    // For example, a 40-byte key, a 5-byte label, one section with an 8-byte name and 10 fence
    // entries weigh 256 + 40 + 536 + 5 + 64 + 272 = 1173.
    w = add(w, 536);
    w = add(w, reader.label().size());
    for (const auto& e : reader.footer().entries) w = add(w, add(56, e.name.size()));
    if (reader.fence()) w = add(w, add(32, reader.fence()->entries.size() * 24));
    return w;
}

StorageResult<std::shared_ptr<const PagedEdgeReader>> EdgeReads::listed_edge_reader(size_t position) const {
    TableMemo* memo = self().table_memo(position);
    if (!memo) return fetch_paged_edge_reader(self().location_of(self().manifest().ssts[position].path));
    if (auto kept = memo->edge_reader(position)) return kept;
    const std::string& location =
        memo->location(position, [&] { return self().location_of(self().manifest().ssts[position].path); });
    auto reader = KORVEL_TRY(fetch_paged_edge_reader(location));
    memo->keep_edge_reader(position, reader, EdgeReaderCache::weight(location, *reader));
    return reader;
}

StorageResult<std::shared_ptr<const PagedEdgeReader>> EdgeReads::fetch_paged_edge_reader(
    const std::string& location) const {
    ProfileGuard scope("Snapshot::fetch_paged_edge_reader");
    if (auto hit = self().memos_.edge_readers->get(location)) return hit;
    auto source = KORVEL_TRY(self().head_pinned(location, std::nullopt, "edge HEAD returned metadata for unexpected location "));
    // Pages are cached under the location the cache set's prune derives from the manifest.
    auto reader = KORVEL_TRY(PagedEdgeReader::open(std::make_shared<PinnedByteSource>(std::move(source)),
                                                   SstEdgePieces::of(self().sst_cache_, location)));
    // Reached only after a successful open, so a failure is not remembered and the next call tries
    // again.
    self().memos_.edge_readers->insert(location, reader);
    return reader;
}

}  // namespace korvel
