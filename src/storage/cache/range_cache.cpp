// The process-wide byte-range cache: its lazy set-up, its construction from a configuration,
// and page-grid reads with at most 16 pages in flight.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/runtime/fetch_pool.h"
#include "storage/cache/range_cache_impl.h"

namespace korvel {
namespace {

constexpr size_t kPagesInFlight = 16;
constexpr size_t kRangesInFlight = 16;
constexpr uint64_t kSmallMissBytes = 65536;
constexpr const char* kRangeCacheName = "korvel-range-cache";
constexpr const char* kLockFile = ".korvel-range-cache.lock";

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The process-wide slot: empty until an initialisation succeeds; then the cache or "disabled".
struct Slot {
    std::mutex init;
    std::atomic<bool> filled{false};
    std::shared_ptr<RangeCache> cache;  // null with `filled`: disabled
};
// Never destroyed, like the fetch pool: a daemon thread may still be inside a read at exit.
// The disk tier's last buffered writes are then lost, which a cache can afford.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

struct StoreRegistry {
    std::mutex mu;
    uint64_t next = 1;
    std::unordered_map<const void*, std::pair<uint64_t, std::weak_ptr<ObjectStore>>> entries;
};
StoreRegistry& store_registry() {
    static StoreRegistry* r = new StoreRegistry;
    return *r;
}

// Whether a failure belongs to the request (returned) rather than to the cache machinery
// (dropped: the read goes to the store). Among the tier cache's own errors, only the kind
// named is the request's: a failed load for reads, an external failure for the set-up.
bool fails_request(const RangeCacheError& e, tier::ErrorKind request_kind) {
    switch (e.kind) {
        case RangeCacheError::Kind::Configuration:
        case RangeCacheError::Kind::InvalidKey:
        case RangeCacheError::Kind::ResponseValidation:
        case RangeCacheError::Kind::Fetch: return true;
        case RangeCacheError::Kind::HybridCache: return e.hybrid && e.hybrid->kind == request_kind;
        default: return false;
    }
}

StorageError outside_error(const std::string& location, uint64_t start, uint64_t end, uint64_t size) {
    return StorageError::corrupted(location, "requested range " + std::to_string(start) + ".." +
                                                 std::to_string(end) +
                                                 " is outside pinned object size " + std::to_string(size));
}

// Whether a page of this length may be stored in the cache.
bool admits_length(const RangeCacheConfig& config, uint64_t len) {
    if (len == 0 || len > config.max_entry_bytes) return false;
    if (!config.memory_only()) return len >= config.page_bytes;
    return sat_add(len, RangeCacheConfig::kKeyTextBytes) <=
           sat_sub(config.ram_bytes, config.write_buffer_reservation());
}

// The source's store read of [start, end), which must come back whole.
Result<SharedBytes, FetchFailure> load_exact(const PinnedObjectRangeSource& source, uint64_t start, uint64_t end) {
    auto loaded = source.fetch_authoritative(start, end);
    if (!loaded.ok() || loaded->size() == end - start) return loaded;
    return err(FetchFailure{"authoritative range length mismatch for " + source.location() + " " +
                            std::to_string(start) + ".." + std::to_string(end) + ": expected " +
                            std::to_string(end - start) + ", found " + std::to_string(loaded->size())});
}

// Page [start, end) of the source, whose key (`key`) the RAM tier has just been found not to
// hold: loaded once from the store, or taken from a concurrent load or the disk tier.
RangeCacheResult<SharedBytes> load_page(const RangeCache& cache, const PinnedObjectRangeSource& source,
                                        uint64_t start, uint64_t end, tier::SharedKey::Ref key) {
    const uint64_t expected = end - start;
    auto& hybrid = *cache.impl().hybrid;
    if (!admits_length(cache.config(), expected) || source.keep_loaded) {
        auto loaded = source.fetch_authoritative(start, end);
        if (!loaded.ok()) return err(RangeCacheError::fetch_failed(std::move(loaded).error()));
        if (loaded->size() != expected)
            return err(RangeCacheError::length_mismatch(source.location(), start, end, expected, loaded->size()));
        if (admits_length(cache.config(), expected) && (*source.keep_loaded)(start, loaded->view()))
            hybrid.insert(key, *loaded);
        return std::move(loaded).value();
    }
    auto got = hybrid.fetch_missing(key, [&] { return load_exact(source, start, end); });
    if (!got.ok()) return err(RangeCacheError::hybrid_cache(std::move(got).error()));
    if (got->size() != expected) {
        hybrid.remove(key);
        return err(RangeCacheError::length_mismatch(source.location(), start, end, expected, got->size()));
    }
    return std::move(got).value();
}

// The page path of a read: every page of [start, end) through the cache, then assembly.
// With `ram_only`, nothing when any page is not in the RAM tier (and nothing is fetched).
std::optional<RangeCacheResult<SharedBytes>> read_pages(const PinnedObjectRangeSource& src,
                                                        uint64_t start, uint64_t end,
                                                        bool ram_only = false) {
    const RangeCache& cache = *src.cache;
    const uint64_t page = src.page_bytes();
    const uint64_t len = end - start;
    // Cell c of the source's grid is [c * page - shift, (c + 1) * page - shift), the first one
    // starting at 0 and the last one ending at the object's end.
    const uint64_t shift = src.grid_shift;
    const uint64_t first = (start + shift) / page;
    const uint64_t n = (end - 1 + shift) / page - first + 1;
    auto cell_start = [&](uint64_t k) {
        const uint64_t c = (first + k) * page;
        return c > shift ? c - shift : 0;
    };
    auto cell_end = [&](uint64_t k) { return std::min((first + k + 1) * page - shift, src.size()); };
    // Page names: the memo's where it has the page's slot, else made here (once per read).
    std::optional<PageNamer> local_keys;
    auto hasher = [&]() -> RangeCacheResult<const PageNamer*> {
        if (src.page_keys) return &src.page_keys->keys;
        if (!local_keys) {
            std::string pin = src.generation_pin;
            if (pin.empty()) {
                auto text = ImmutableRangeKey::identity(src.identity);
                if (!text.ok()) return err(std::move(text).error());
                pin = generation_pin(*text, src.store, cache.config());
            }
            KORVEL_TRY(ImmutableRangeKey::check_range(src.location(), pin, 0, 1));
            local_keys.emplace(cache.config(), src.location(), pin);
        }
        return &*local_keys;
    };
    // Page k's key: the memo's, else made into `made`.
    auto key_of = [&](uint64_t k, tier::SharedKey& made) -> RangeCacheResult<tier::SharedKey::Ref> {
        const PageNamer* keys = KORVEL_TRY(hasher());
        auto make = [&] { return keys->key(cell_start(k), cell_end(k)); };
        if (src.page_keys)
            if (auto kept = src.page_keys->get(first + k, make)) return kept;
        made = make();
        return made.ref();
    };
    // Page k from the RAM tier, else from the store unless `ram_only`; nothing when left out.
    const auto& hybrid = *cache.impl().hybrid;
    auto page_of = [&](uint64_t k, bool load) -> std::optional<RangeCacheResult<SharedBytes>> {
        const uint64_t ps = cell_start(k), pe = cell_end(k);
        tier::SharedKey made;
        auto key = key_of(k, made);
        if (!key.ok()) return RangeCacheResult<SharedBytes>(err(std::move(key).error()));
        if (admits_length(cache.config(), pe - ps)) {
            auto hit = hybrid.peek(*key);
            if (hit && hit->size() == pe - ps) return RangeCacheResult<SharedBytes>(std::move(*hit));
        }
        if (!load) return std::nullopt;
        return load_page(cache, src, ps, pe, *key);
    };
    if (n == 1) {
        auto got = page_of(0, !ram_only);
        if (!got) return std::nullopt;
        if (!got->ok()) return err(std::move(*got).error());
        return got->value().slice(start - cell_start(0), len);
    }
    // Pages the RAM tier holds are taken on this thread; only the others are fetched in
    // parallel, so a read that hits spawns nothing.
    std::vector<std::optional<RangeCacheResult<SharedBytes>>> pages(n);
    std::vector<uint64_t> missing;
    for (uint64_t k = 0; k < n; ++k) {
        pages[k] = page_of(k, false);
        if (!pages[k]) missing.push_back(k);
    }
    if (ram_only && !missing.empty()) return std::nullopt;
    // One miss is loaded on this thread; more go to the shared pool, 16 at a time, unless
    // they are small enough that handing them to other threads costs more than reading them.
    const size_t width = missing.size() * page <= kSmallMissBytes ? 1 : kPagesInFlight;
    FetchPool::shared().run(missing.size(), width, [&](size_t i) {
        const uint64_t k = missing[i];
        pages[k] = page_of(k, true);
        return pages[k]->ok();
    });
    // The first failure in page order; pages past it may never have been started.
    for (auto& p : pages)
        if (p && !p->ok()) return err(std::move(*p).error());
    std::string out;
    out.reserve(len);
    for (uint64_t k = 0; k < n; ++k) {
        if (!pages[k]) continue;  // cannot happen without a failure; the length check catches it
        const uint64_t ps = cell_start(k), pe = cell_end(k);
        uint64_t lo = std::max(start, ps), hi = std::min(end, pe);
        if (lo < hi) out.append(pages[k]->value().view().substr(lo - ps, hi - lo));
    }
    if (out.size() != len)
        return err(RangeCacheError::invalid_key("page assembly for " + src.location() + " " +
                                                std::to_string(start) + ".." + std::to_string(end) +
                                                " produced " + std::to_string(out.size()) +
                                                " bytes, expected " + std::to_string(len)));
    return SharedBytes(std::move(out));
}

}  // namespace

RangeCache::Impl::~Impl() {
    hybrid.reset();  // the disk tier finishes its writes before the lock goes
    if (lock_fd >= 0) ::close(lock_fd);
}

RangeCache::RangeCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RangeCache::~RangeCache() = default;
const RangeCacheConfig& RangeCache::config() const { return impl_->config; }
size_t RangeCache::ram_shards() const { return impl_->hybrid->ram_shards(); }
uint64_t RangeCache::ram_usage() const { return impl_->hybrid->ram_usage(); }

RangeCacheResult<int> lock_range_cache_directory(const std::string& directory) {
    const std::string path = directory + "/" + kLockFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(RangeCacheError::io_error(IoError::from_errno(errno)));
    // An open-file-description lock: a second cache on the directory is refused even inside
    // this process, and the lock goes away with the descriptor.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        IoError e = IoError::from_errno(errno);
        ::close(fd);
        return err(RangeCacheError::directory_busy(directory, std::move(e)));
    }
    return fd;
}

RangeCacheResult<std::shared_ptr<RangeCache>> RangeCache::build(RangeCacheConfig config) {
    auto valid = config.validate();
    if (!valid.ok()) return err(std::move(valid).error());
    constexpr uint64_t kAlign = RangeCacheConfig::kAlign;
    if (!config.memory_only()) {
        if (config.nvme_block_bytes % kAlign != 0) {
            if (config.nvme_block_bytes > UINT64_MAX - (kAlign - 1))
                return err(RangeCacheError::configuration("alignment calculation overflow"));
            config.nvme_block_bytes = (config.nvme_block_bytes / kAlign + 1) * kAlign;
        }
        config.nvme_capacity_bytes -= config.nvme_capacity_bytes % kAlign;
    }
    const uint64_t v = config.ram_tier_bytes();
    const uint64_t largest = sat_add(config.max_entry_bytes, RangeCacheConfig::kKeyTextBytes);
    const size_t shards = v == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(8, std::max<uint64_t>(1, v / largest)));
    const uint64_t max_entry = config.max_entry_bytes;

    tier::HybridCache<FetchFailure>::Settings s;
    s.name = config.memory_only() ? tier::kName : kRangeCacheName;
    s.ram_capacity = std::max<uint64_t>(v, 1);
    s.ram_shards = shards;
    s.ram_admit = [v, max_entry](const tier::SharedKey&, const SharedBytes& value, uint64_t weight) {
        return v != 0 && value.size() <= max_entry && weight <= v;
    };
    auto impl = std::make_unique<Impl>();
    if (!config.memory_only()) {
        std::error_code ec;
        std::filesystem::create_directories(*config.nvme_path, ec);
        if (ec) return err(RangeCacheError::io_error(IoError{ec.value(), ec.message()}));
        auto fd = lock_range_cache_directory(*config.nvme_path);
        if (!fd.ok()) return err(std::move(fd).error());
        impl->lock_fd = *fd;
        tier::DiskSettings d;
        d.directory = *config.nvme_path;
        d.capacity_bytes = config.nvme_capacity_bytes;
        d.block_bytes = config.nvme_block_bytes;
        d.write_buffer_bytes = config.nvme_write_buffer_bytes;
        d.recovery_threads = 4;
        d.tombstone_log = true;
        s.disk = d;
    }
    auto hybrid = tier::HybridCache<FetchFailure>::open(std::move(s));
    if (!hybrid.ok()) return err(RangeCacheError::hybrid_cache(std::move(hybrid).error()));  // Impl closes the lock
    impl->hybrid = std::move(hybrid).value();
    impl->config = std::move(config);
    return std::make_shared<RangeCache>(std::move(impl));
}

void RangeCache::reset_process_cache_for_testing() {
    Slot& s = slot();
    std::lock_guard lock(s.init);
    s.filled.store(false);
    s.cache.reset();
}

StorageResult<PinnedObjectRangeSource> RangeCache::pinned_source(const StoreHandle& store,
                                                                 const ObjectMeta& meta) {
    auto identity = PinnedObjectRangeSource::require_identity(meta);
    if (!identity)
        return PinnedObjectRangeSource::create(store, meta, ObjectIdentity{ObjectIdentity::ImmutablePath{}},
                                               nullptr);
    Slot& s = slot();
    std::shared_ptr<RangeCache> cache;
    if (s.filled.load(std::memory_order_acquire)) {
        cache = s.cache;
    } else {
        std::lock_guard lock(s.init);
        if (s.filled.load(std::memory_order_acquire)) {
            cache = s.cache;
        } else {
            auto config = RangeCacheConfig::from_env();
            RangeCacheResult<std::shared_ptr<RangeCache>> built = std::shared_ptr<RangeCache>();
            if (config.ok() && config.value()) built = build(*config.value());
            else if (!config.ok()) built = err(std::move(config).error());
            if (!built.ok() && !fails_request(built.error(), tier::ErrorKind::External) &&
                !config.value()->memory_only()) {
                // The disk tier could not be set up (its directory is held by another process,
                // or cannot be made): the RAM tier alone, once, rather than every object opened
                // retrying the directory and its lock under this mutex.
                auto ram_only = config.value()->without_disk();
                if (ram_only.ok()) built = build(std::move(ram_only).value());
                if (!ram_only.ok() || !built.ok()) built = std::shared_ptr<RangeCache>();  // remembered: none
            }
            if (built.ok()) {
                s.cache = built.value();
                s.filled.store(true, std::memory_order_release);
                cache = s.cache;
            } else if (fails_request(built.error(), tier::ErrorKind::External)) {
                return err(built.error().into_store_error(meta.location));
            }
            // Any other failure of a memory-only set-up leaves the slot empty and this source
            // uncached.
        }
    }
    return PinnedObjectRangeSource::create(store, meta, std::move(*identity), std::move(cache));
}

uint64_t RangeCache::store_instance_id(const StoreHandle& store) {
    StoreRegistry& r = store_registry();
    std::lock_guard lock(r.mu);
    auto& entry = r.entries[store.get()];
    if (entry.first != 0 && entry.second.lock() == store) return entry.first;
    entry = {r.next++, store};
    return entry.first;
}

bool RangeCache::admits_page(const RangeCacheConfig& config, const ImmutableRangeKey& key) {
    return admits_length(config, key.end > key.start ? key.end - key.start : 0);
}

RangeCacheResult<SharedBytes> RangeCache::get_or_fetch_page(const RangeCache& cache,
                                                            const ImmutableRangeKey& key,
                                                            const PinnedObjectRangeSource& source) {
    KORVEL_TRY(ImmutableRangeKey::check_range(key));
    const tier::SharedKey name = PageNamer(cache.config(), key.object_path, key.generation_pin).key(key.start, key.end);
    if (admits_page(cache.config(), key)) {
        auto hit = cache.impl().hybrid->peek(name);
        if (hit && hit->size() == key.end - key.start) return std::move(*hit);
    }
    return load_page(cache, source, key.start, key.end, name);
}

StorageResult<SharedBytes> RangeCache::read_range(const PinnedObjectRangeSource& source,
                                                  uint64_t start, uint64_t end) {
    if (start > end || end > source.size())
        return err(outside_error(source.location(), start, end, source.size()));
    if (start == end) return SharedBytes();
    if (!source.cache) return source.fetch_range_direct(start, end);
    auto paged = *read_pages(source, start, end);
    if (!paged.ok()) {
        if (fails_request(paged.error(), tier::ErrorKind::Load)) return err(paged.error().into_store_error(source.location()));
        // The cache machinery failed, not the object: read the range from the store.
        return source.fetch_range_direct(start, end);
    }
    if (paged->size() != end - start)
        return err(StorageError::corrupted(
            source.location(), "range " + std::to_string(start) + ".." + std::to_string(end) +
                                   " returned " + std::to_string(paged->size()) + " bytes, expected " +
                                   std::to_string(end - start)));
    return std::move(paged).value();
}

StorageResult<void> RangeCache::read_ranges(const PinnedObjectRangeSource& source, std::span<const ByteRange> ranges,
                                            std::span<SharedBytes> out) {
    if (out.size() != ranges.size())
        return err(StorageError::invariant("range reads of " + source.location() + " given room for " +
                                           std::to_string(out.size()) + " of " + std::to_string(ranges.size()) +
                                           " ranges"));
    if (ranges.size() == 1) {
        out[0] = KORVEL_TRY(read_range(source, ranges[0].start, ranges[0].end));
        return {};
    }
    // Ranges the RAM tier holds whole are served on this thread; only the rest are read in
    // parallel, so a batch of hits spawns nothing.
    std::vector<size_t> rest;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        if (source.cache && r.start < r.end && r.end <= source.size()) {
            auto hit = read_pages(source, r.start, r.end, true);
            if (hit && hit->ok() && hit->value().size() == r.end - r.start) {
                out[i] = std::move(hit->value());
                continue;
            }
        }
        rest.push_back(i);
    }
    if (rest.empty()) return {};
    std::vector<std::optional<StorageError>> failed(rest.size());
    std::atomic<size_t> ran{0};
    FetchPool::shared().run(rest.size(), kRangesInFlight, [&](size_t j) {
        const ByteRange& r = ranges[rest[j]];
        auto got = read_range(source, r.start, r.end);
        ran.fetch_add(1, std::memory_order_relaxed);
        if (!got.ok()) {
            failed[j] = std::move(got).error();
            return false;
        }
        out[rest[j]] = std::move(got).value();
        return true;
    });
    // The first failure in list order; ranges past it may never have been started.
    for (auto& f : failed)
        if (f) return err(std::move(*f));
    if (ran.load() != rest.size())
        return err(StorageError::invariant("range read of " + source.location() + " was never started"));
    return {};
}

StorageResult<std::vector<SharedBytes>> RangeCache::read_ranges(const PinnedObjectRangeSource& source,
                                                               const std::vector<ByteRange>& ranges) {
    std::vector<SharedBytes> out(ranges.size());
    KORVEL_TRY(read_ranges(source, std::span<const ByteRange>(ranges), std::span<SharedBytes>(out)));
    return out;
}

}  // namespace korvel
