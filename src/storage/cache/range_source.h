// Ranged reads of one pinned generation of a stored object. Every reader of a stored object
// (node tables, side-cars, paged indexes, property pages, edge tables) is given a source of a
// generation pinned by a HEAD (RangeCache::pinned_source) and reads all its bytes through
// RangeCache::read_range, so each byte it sees belongs to the generation it pinned. Pages come from the process-wide
// byte-range cache (RAM tier, optional disk tier) or are loaded once from the store; a failure
// of the cache machinery never fails a read, which then goes to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/cache/range_cache_config.h"
#include "storage/cache/range_cache_error.h"
#include "storage/cache/range_key.h"
#include "storage/store/byte_source.h"
#include "storage/store/object_store.h"

namespace korvel {

class RangeCache;
struct PageKeyMemo;

// The pin of one object generation.
struct ObjectIdentity {
    struct Version { std::string version; };
    struct ETag { std::string e_tag; };
    struct ImmutablePath {};
    std::variant<Version, ETag, ImmutablePath> pin;
};

// One object pinned for ranged reads. Copies share the store, the cache, the fetch limit and
// the memos.
struct PinnedObjectRangeSource {
    ObjectIdentity identity;
    std::shared_ptr<RangeCache> cache;  // none: reads bypass the cache
    ObjectMeta metadata;                // of the pinning HEAD; location and pinned size
    StoreHandle store;
    std::shared_ptr<void> fetch_limit;  // shared bound on this source's store reads (16)
    std::string generation_pin;         // identity text and store instance, for page keys
    std::shared_ptr<PageKeyMemo> page_keys;  // key texts of this source's pages, made once
    std::shared_ptr<SourceMemos> memos;      // what readers decoded from this generation
    uint64_t grid_bytes = 0;            // page size of this source's cache entries; 0: the cache's
    uint64_t grid_shift = 0;            // cells start at k * page - shift (the first at 0)
    // Whether a page loaded on a miss is stored, by its start and bytes; none: every page is.
    // A reader that decodes what it reads into a cache of its own keeps only the pages that
    // route later reads, so its one-off pages do not push out pages other readers reuse.
    // Pages loaded under it skip the single-flight of concurrent misses.
    std::shared_ptr<const std::function<bool(uint64_t start, std::string_view bytes)>> keep_loaded;

    const std::string& location() const { return metadata.location; }
    uint64_t size() const { return metadata.size; }
    // The page size this source reads through the cache with.
    uint64_t page_bytes() const;
    // Caches this source's reads on a grid of `bytes` with a cell starting at `origin`, where
    // that is finer than the cache's pages and the cache is memory-only (a disk tier admits only
    // whole pages). Point probes of an index made of small pages then fetch and hold one small
    // page each, not a large one.
    void use_grid(uint64_t bytes, uint64_t origin);

    // The source over `meta` with the given pin and cache. Precondition errors for an empty
    // location or an empty version/ETag text.
    static StorageResult<PinnedObjectRangeSource> create(const StoreHandle& store,
                                                         const ObjectMeta& meta,
                                                         ObjectIdentity identity,
                                                         std::shared_ptr<RangeCache> cache);
    // The version (preferred) or ETag of the metadata; nothing when it has neither.
    static std::optional<ObjectIdentity> require_identity(const ObjectMeta& meta);
    // Checks that a store answer is the pinned generation and the range asked for.
    static RangeCacheResult<void> check_response(const ObjectMeta& response, ByteRange returned,
                                                 const std::string& location,
                                                 const ObjectIdentity& identity,
                                                 uint64_t pinned_size, ByteRange requested);

    // One bounded store read of [start, end) under the pin, checked against it.
    Result<SharedBytes, FetchFailure> fetch_authoritative(uint64_t start, uint64_t end) const;
    // The same for a whole range outside the cache, with failures as storage errors.
    StorageResult<SharedBytes> fetch_range_direct(uint64_t start, uint64_t end) const;
};

// The process-wide byte-range cache. Readers use only the static entry points; the rest is
// for the cache's own construction and for tests.
class RangeCache {
public:
    // A pinned source for the object a HEAD described (`meta`). Sets up the process-wide cache
    // on first use; a bad configuration fails here, a broken cache directory only leaves the
    // source uncached.
    static StorageResult<PinnedObjectRangeSource> pinned_source(const StoreHandle& store,
                                                                const ObjectMeta& meta);
    // Exactly end - start bytes of the pinned generation, or an error; never a short buffer.
    static StorageResult<SharedBytes> read_range(const PinnedObjectRangeSource& source,
                                                 uint64_t start, uint64_t end);
    // Several ranges of one source, out[i] the bytes of ranges[i] (the spans are of one
    // length); the first failure in order, `out` then partly filled. One range, or ranges the
    // RAM tier holds, allocate nothing here.
    static StorageResult<void> read_ranges(const PinnedObjectRangeSource& source, std::span<const ByteRange> ranges,
                                           std::span<SharedBytes> out);
    // The same, returned in a new vector.
    static StorageResult<std::vector<SharedBytes>> read_ranges(const PinnedObjectRangeSource& source,
                                                               const std::vector<ByteRange>& ranges);

    // A cache from a configuration: memory only, or with its disk tier locked and recovered.
    static RangeCacheResult<std::shared_ptr<RangeCache>> build(RangeCacheConfig config);
    // The process-unique number of a live store instance (never reused for another instance).
    static uint64_t store_instance_id(const StoreHandle& store);
    // Whether a page may be stored in the cache.
    static bool admits_page(const RangeCacheConfig& config, const ImmutableRangeKey& key);
    // One page, from the cache or loaded once from the store through `source`.
    static RangeCacheResult<SharedBytes> get_or_fetch_page(const RangeCache& cache,
                                                           const ImmutableRangeKey& key,
                                                           const PinnedObjectRangeSource& source);
    // Empties the process-wide slot so that the next pinned source sets it up again. Tests only.
    static void reset_process_cache_for_testing();

    struct Impl;
    explicit RangeCache(std::unique_ptr<Impl> impl);
    ~RangeCache();
    const RangeCacheConfig& config() const;
    // RAM-tier shard count and usage, and disk-tier statistics (zero when memory-only).
    size_t ram_shards() const;
    uint64_t ram_usage() const;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A pinned generation as a reader of a format sees it (a ByteSource, or a reader-specific
// kind of one): its reads go through the range cache and its errors pass unchanged.
template <class Base = ByteSource>
class BasicPinnedSource final : public Base {
public:
    explicit BasicPinnedSource(PinnedObjectRangeSource pinned) : pinned_(std::move(pinned)) {}

    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        return RangeCache::read_range(pinned_, start, end);
    }
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        return RangeCache::read_ranges(pinned_, ranges, out);
    }
    SourceMemos* memos() const override { return pinned_.memos.get(); }
    // The object size the pinning HEAD reported.
    uint64_t size() const override { return pinned_.size(); }
    const std::string& location() const override { return pinned_.location(); }
    const PinnedObjectRangeSource& pinned() const { return pinned_; }

private:
    PinnedObjectRangeSource pinned_;
};

using PinnedByteSource = BasicPinnedSource<>;

}  // namespace korvel
