// EdgeReaderCache: the opened paged edge readers of one snapshot, keyed by full location text,
// so that every lookup of the snapshot opens each edge table at most once. At most 32 entries
// within a byte capacity; the least recently used entry goes first. Thread-safe; the lock is
// held only for map operations, never while a reader is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/sst/edges/paged_reader.h"

namespace korvel {

class EdgeReaderCache {
public:
    static constexpr uint64_t kMaxEntries = 32;

    explicit EdgeReaderCache(uint64_t capacity_bytes, uint64_t max_entries = kMaxEntries)
        : capacity_(capacity_bytes), max_entries_(max_entries) {}
    // Capacity from KORVEL_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES, read now.
    static std::shared_ptr<EdgeReaderCache> from_env();

    // The cached reader, stamped as used now; null on a miss.
    std::shared_ptr<const PagedEdgeReader> get(const std::string& key);
    // Offers a freshly opened reader; one heavier than the capacity is not kept and evicts
    // nothing. A reader already cached under the key is replaced.
    void insert(const std::string& key, std::shared_ptr<const PagedEdgeReader> reader);

    size_t size() const;
    uint64_t used_bytes() const;

    // What an entry of this key and reader is charged.
    static uint64_t weight(const std::string& key, const PagedEdgeReader& reader);

private:
    struct Entry {
        std::shared_ptr<const PagedEdgeReader> reader;
        uint64_t weight = 0;
        uint64_t tick = 0;
    };
    uint64_t next_tick();

    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    uint64_t used_ = 0;
    uint64_t tick_ = 0;
    const uint64_t capacity_;
    const uint64_t max_entries_;
};

}  // namespace korvel
