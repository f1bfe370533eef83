// PagedIndexSources: opened paged indexes kept across snapshots, one per object generation. A
// commit makes a new snapshot, whose own memos start empty; without this, every statement would
// pin each table's index again and read and check its header and upper pages again. An entry is
// found only under the location, size and version or ETag a fresh HEAD reports, so an object
// replaced or rewritten under its name (a new generation) is opened and checked afresh, and a
// missing one fails at that HEAD as before. Bounded by entry count; least recently used first
// out. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/cache/range_source.h"
#include "storage/read/snapshot_lru_cache.h"

namespace korvel {

class PagedIndexSources {
public:
    // Each entry holds an index's checked header, root and at most the 128 internal pages its
    // readers keep (about 0.5 MiB, reached only by indexes of millions of keys).
    static constexpr uint64_t kMaxEntries = 128;

    explicit PagedIndexSources(uint64_t max_entries = kMaxEntries) : lru_(max_entries, max_entries) {}

    // The source opened for this generation at `base`; none on a miss or when the HEAD names no
    // generation (such an object is never kept).
    std::shared_ptr<const PinnedObjectRangeSource> find(const ObjectMeta& meta, uint64_t base) {
        auto key = key_of(meta, base);
        if (!key) return nullptr;
        return lru_.get(*key).value_or(nullptr);
    }
    void keep(const ObjectMeta& meta, uint64_t base, std::shared_ptr<const PinnedObjectRangeSource> source) {
        if (auto key = key_of(meta, base)) lru_.insert(*key, std::move(source), 1);
    }
    size_t size() const { return lru_.len(); }

private:
    // Length-prefixed fields, so that no two generations share a key.
    static std::optional<std::string> key_of(const ObjectMeta& meta, uint64_t base) {
        std::string pin;
        if (meta.version && !meta.version->empty()) pin = "v" + *meta.version;
        else if (meta.e_tag && !meta.e_tag->empty()) pin = "e" + *meta.e_tag;
        else return std::nullopt;
        return std::to_string(meta.location.size()) + ":" + meta.location + ":" + std::to_string(meta.size) + ":" +
               std::to_string(base) + ":" + pin;
    }

    SnapshotLruCache<std::string, PinnedObjectRangeSource> lru_;
};

}  // namespace korvel
