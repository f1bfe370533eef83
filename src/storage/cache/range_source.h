// Ranged reads of one pinned generation of a stored object. Every reader of a stored object
// (node tables, side-cars, paged indexes, property pages, edge tables) HEADs the object, asks
// RangeCache::pinned_source for a source, and reads all its bytes through RangeCache::read_range,
// so each byte it sees belongs to the generation it pinned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/store/object_store.h"

namespace korvel {

class RangeCache;

// The pin of one object generation.
struct ObjectIdentity {
    struct Version { std::string version; };
    struct ETag { std::string e_tag; };
    struct ImmutablePath {};
    std::variant<Version, ETag, ImmutablePath> pin;
};

// One object pinned for ranged reads. Copies share the store, the cache and the fetch limit.
struct PinnedObjectRangeSource {
    ObjectIdentity identity;
    std::shared_ptr<RangeCache> cache;  // none: reads bypass the cache
    ObjectMeta metadata;                // of the pinning HEAD; location and pinned size
    StoreHandle store;
    std::shared_ptr<void> fetch_limit;  // shared bound on this source's store reads

    const std::string& location() const { return metadata.location; }
    uint64_t size() const { return metadata.size; }
};

// The process-wide byte-range cache. Readers use only the static entry points below.
class RangeCache {
public:
    // A pinned source for the object a HEAD described (`meta`).
    static StorageResult<PinnedObjectRangeSource> pinned_source(const StoreHandle& store,
                                                                const ObjectMeta& meta);
    // Exactly end - start bytes of the pinned generation, or an error; never a short buffer.
    static StorageResult<SharedBytes> read_range(const PinnedObjectRangeSource& source,
                                                 uint64_t start, uint64_t end);
    // Several ranges of one source, returned in the order asked; the first failure in order.
    static StorageResult<std::vector<SharedBytes>> read_ranges(
        const PinnedObjectRangeSource& source, const std::vector<ByteRange>& ranges);
};

}  // namespace korvel
