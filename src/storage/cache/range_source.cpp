// Until the cache tiers exist every source is uncached: reads go straight to the store with
// the same range and length checks a cached read makes.
#include "storage/cache/range_source.h"

#include <string>

namespace korvel {

StorageResult<PinnedObjectRangeSource> RangeCache::pinned_source(const StoreHandle& store,
                                                                 const ObjectMeta& meta) {
    if (meta.location.empty())
        return err(StorageError::precondition(
            "pinned object range source requires a non-empty location"));
    PinnedObjectRangeSource s;
    if (meta.version && !meta.version->empty())
        s.identity.pin = ObjectIdentity::Version{*meta.version};
    else if (meta.e_tag && !meta.e_tag->empty())
        s.identity.pin = ObjectIdentity::ETag{*meta.e_tag};
    else
        s.identity.pin = ObjectIdentity::ImmutablePath{};
    s.metadata = meta;
    s.store = store;
    return s;
}

StorageResult<SharedBytes> RangeCache::read_range(const PinnedObjectRangeSource& source,
                                                  uint64_t start, uint64_t end) {
    if (start > end || end > source.size())
        return err(StorageError::corrupted(
            source.location(), "requested range " + std::to_string(start) + ".." + std::to_string(end) +
                                  " is outside pinned object size " + std::to_string(source.size())));
    if (start == end) return SharedBytes();
    auto got = source.store->get_range(source.location(), ByteRange{start, end});
    if (!got) return err(StorageError(std::move(got).error()));
    if (got->size() != end - start)
        return err(StorageError::corrupted(
            source.location(), "range " + std::to_string(start) + ".." + std::to_string(end) + " returned " +
                                  std::to_string(got->size()) + " bytes, expected " +
                                  std::to_string(end - start)));
    return SharedBytes(std::move(*got));
}

StorageResult<std::vector<SharedBytes>> RangeCache::read_ranges(
    const PinnedObjectRangeSource& source, const std::vector<ByteRange>& ranges) {
    std::vector<SharedBytes> out;
    out.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        auto b = read_range(source, r.start, r.end);
        if (!b) return err(std::move(b).error());
        out.push_back(std::move(*b));
    }
    return out;
}

}  // namespace korvel
