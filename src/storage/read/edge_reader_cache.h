// EdgeReaderCache: the opened paged edge readers of one snapshot, keyed by full location text,
// so that every lookup of the snapshot opens each edge table at most once. At most 32 entries
// within a byte capacity; the least recently used entry goes first. Thread-safe; the lock is
// held only for map operations, never while a reader is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/cache/sst_cache.h"
#include "storage/read/snapshot_lru_cache.h"
#include "storage/sst/edges/paged_reader.h"

namespace korvel {

// The verified and decoded pieces of one edge table kept in a client's cache set, under the
// object's path as the set's prune knows it.
class SstEdgePieces final : public EdgePieceCache {
public:
    SstEdgePieces(std::shared_ptr<SstCache> cache, std::string path)
        : cache_(std::move(cache)), path_(std::move(path)) {}
    // The pieces of `path` in `cache`; none without a cache.
    static EdgePageCache of(std::shared_ptr<SstCache> cache, std::string path) {
        if (!cache) return nullptr;
        return std::make_shared<const SstEdgePieces>(std::move(cache), std::move(path));
    }

    std::shared_ptr<const void> find(uint64_t position) const override {
        return cache_->get_edge_page(path_, position).value_or(nullptr);
    }
    void keep(uint64_t position, std::shared_ptr<const void> piece, uint64_t bytes) const override {
        cache_->insert_edge_page(path_, position, std::move(piece), bytes);
    }

private:
    std::shared_ptr<SstCache> cache_;
    std::string path_;
};

class EdgeReaderCache {
public:
    static constexpr uint64_t kMaxEntries = 32;

    explicit EdgeReaderCache(uint64_t capacity_bytes, uint64_t max_entries = kMaxEntries)
        : lru_(capacity_bytes, max_entries) {}
    // Capacity from KORVEL_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES, read now.
    static std::shared_ptr<EdgeReaderCache> from_env();

    // The cached reader, stamped as used now; null on a miss.
    std::shared_ptr<const PagedEdgeReader> get(const std::string& key) { return lru_.get(key).value_or(nullptr); }
    // Offers a freshly opened reader; one heavier than the capacity is not kept and evicts
    // nothing. A reader already cached under the key is replaced.
    void insert(const std::string& key, std::shared_ptr<const PagedEdgeReader> reader) {
        const uint64_t w = weight(key, *reader);
        lru_.insert(key, std::move(reader), w);
    }

    size_t size() const { return lru_.len(); }
    uint64_t used_bytes() const { return lru_.used_bytes(); }

    // What an entry of this key and reader is charged.
    static uint64_t weight(const std::string& key, const PagedEdgeReader& reader);

private:
    SnapshotLruCache<std::string, PagedEdgeReader> lru_;
};

}  // namespace korvel
