#include "storage/compact/source_fetch.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace korvel::compact {

StorageResult<SharedBytes> fetch_source_sst(const NamespaceStore& store, const SstDescriptor& d) {
    std::vector<std::string> segments;
    for (size_t at = 0; at <= d.path.size();) {
        const size_t slash = std::min(d.path.find('/', at), d.path.size());
        segments.emplace_back(d.path.substr(at, slash - at));
        at = slash + 1;
    }
    const std::string key = store.paths.join(segments);
    GetOptions whole{ByteRange{0, std::numeric_limits<uint64_t>::max()}, std::nullopt, std::nullopt};
    auto got = store.store->get_opts_shared(key, whole);
    if (!got.ok()) return err(StorageError(std::move(got).error()));
    const ByteRange r = got->range;
    const uint64_t size = got->meta ? got->meta->size : 0;
    if (r.end < r.start) return err(StorageError::invariant("compaction GET returned an inverted range"));
    if (r.start != 0 || r.end != size)
        return err(StorageError::invariant("full compaction GET unexpectedly returned a partial range"));
    if (size != d.size_bytes)
        return err(StorageError::corrupted(d.path, "SST object size " + std::to_string(size) +
                                                       " disagrees with manifest size " + std::to_string(d.size_bytes)));
    if (size == 0) return err(StorageError::corrupted(d.path, "SST body is empty"));
    // The bytes the store answered with must be the length its metadata claims.
    if (got->bytes.size() != size)
        return err(StorageError::invariant("compaction SST spool length disagrees with object metadata"));
    return std::move(got->bytes);
}

}  // namespace korvel::compact
