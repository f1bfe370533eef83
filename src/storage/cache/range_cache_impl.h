// The inside of a RangeCache: its kept configuration, the tier cache and the directory lock.
#pragma once

#include <memory>

#include "storage/cache/range_source.h"
#include "storage/cache/tier/hybrid_cache.h"

namespace korvel {

struct RangeCache::Impl {
    RangeCacheConfig config;  // disk capacity lowered, block size raised to multiples of 4096
    std::shared_ptr<tier::HybridCache<FetchFailure>> hybrid;
    int lock_fd = -1;  // the locked ".korvel-range-cache.lock"; -1 when memory-only
    ~Impl();
};

// Opens and locks the lock file of a disk-tier directory: the open descriptor, or Io /
// DirectoryBusy.
RangeCacheResult<int> lock_range_cache_directory(const std::string& directory);

}  // namespace korvel
