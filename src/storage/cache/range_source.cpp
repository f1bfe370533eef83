#include "storage/cache/range_source.h"

#include "storage/cache/range_cache_impl.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <semaphore>
#include <tuple>

#include "core/text.h"
#include "storage/store/store_errors.h"

namespace korvel {
namespace {

constexpr ptrdiff_t kFetchPermits = 16;

struct FetchLimit {
    std::counting_semaphore<kFetchPermits> permits{kFetchPermits};
};

// Holds one permit of the source's fetch limit for the duration of a store read.
class Permit {
public:
    explicit Permit(const std::shared_ptr<void>& limit)
        : limit_(static_cast<FetchLimit*>(limit.get())) {
        if (limit_) limit_->permits.acquire();
    }
    ~Permit() {
        if (limit_) limit_->permits.release();
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    FetchLimit* limit_;
};

// The key texts of each object generation's pages on each grid, shared by every source over
// it: texts depend only on the cache's namespace, the generation pin, the path and the range,
// so a source made for one probe finds the texts earlier probes computed. One registry per
// store instance, kept by the store: its pins name that instance, so its names are of no use
// once the store is gone, and they go with it rather than in a later reader's lookup. Emptied
// when the slots it holds pass kMaxSlots (sources keep the memos they hold).
struct PageKeyRegistry {
    static constexpr uint64_t kMaxSlots = 1048576;
    std::mutex mu;
    uint64_t slots = 0;
    std::map<std::tuple<std::string, std::string, std::string, uint64_t, uint64_t, uint64_t, uint64_t>,
             std::shared_ptr<PageKeyMemo>>
        memos;
};

std::shared_ptr<PageKeyMemo> page_keys_of(const PinnedObjectRangeSource& s, uint64_t page, uint64_t first = 0) {
    const uint64_t all = (s.size() + s.grid_shift + page - 1) / page;
    first = std::min(first, all);
    const uint64_t pages = all - first;
    if (pages > PageKeyMemo::kMaxPages || !s.store) return nullptr;
    static const char kTag = 0;
    const auto kept = std::static_pointer_cast<PageKeyRegistry>(
        s.store->kept(&kTag, [] { return std::make_shared<PageKeyRegistry>(); }));
    PageKeyRegistry& registry = *kept;
    auto key = std::make_tuple(s.cache->config().namespace_name, s.generation_pin, s.location(), s.size(), page,
                               s.grid_shift, first);
    std::lock_guard lock(registry.mu);
    if (auto it = registry.memos.find(key); it != registry.memos.end()) return it->second;
    if (registry.slots + pages > PageKeyRegistry::kMaxSlots) {
        registry.memos.clear();
        registry.slots = 0;
    }
    registry.slots += pages;
    auto fresh = std::make_shared<PageKeyMemo>(PageNamer(s.cache->config(), s.location(), s.generation_pin),
                                               first, pages);
    registry.memos.emplace(std::move(key), fresh);
    return fresh;
}

std::string range_text(uint64_t a, uint64_t b) { return std::to_string(a) + ".." + std::to_string(b); }

}  // namespace

StorageResult<PinnedObjectRangeSource> PinnedObjectRangeSource::create(
    const StoreHandle& store, const ObjectMeta& meta, ObjectIdentity identity,
    std::shared_ptr<RangeCache> cache) {
    if (meta.location.empty())
        return err(StorageError::precondition(
            "pinned object range source requires a non-empty location"));
    auto text = ImmutableRangeKey::identity(identity);
    if (!text.ok())
        return err(StorageError::precondition("invalid generation pin for " + meta.location + ": " +
                                              text.error().display()));
    PinnedObjectRangeSource s;
    s.identity = std::move(identity);
    s.cache = std::move(cache);
    s.metadata = meta;
    s.store = store;
    s.fetch_limit = std::make_shared<FetchLimit>();
    s.memos = std::make_shared<SourceMemos>();
    if (s.cache) {
        s.generation_pin = korvel::generation_pin(*text, store, s.cache->config());
        s.page_keys = page_keys_of(s, s.cache->config().page_bytes);
    }
    return s;
}

uint64_t PinnedObjectRangeSource::page_bytes() const {
    if (!cache) return 0;
    return grid_bytes != 0 ? grid_bytes : cache->config().page_bytes;
}

void PinnedObjectRangeSource::use_grid(uint64_t bytes, uint64_t origin) {
    if (!cache || bytes == 0 || bytes >= cache->config().page_bytes || !cache->config().memory_only()) return;
    grid_bytes = bytes;
    grid_shift = (bytes - origin % bytes) % bytes;
    // The grid's key texts are kept with the source: sources made again for each probe of one
    // index find them there without a look in the process-wide registry.
    struct GridKeys {
        std::shared_ptr<PageKeyMemo> memo;
    };
    if (memos) {
        if (auto kept = memos->find<GridKeys>(bytes, origin)) {
            page_keys = kept->memo;
            return;
        }
    }
    // Reads start at the cell before the origin at the lowest (a header ending there).
    const uint64_t origin_cell = (origin + grid_shift) / bytes;
    page_keys = page_keys_of(*this, bytes, origin_cell > 0 ? origin_cell - 1 : 0);
    if (memos) memos->put(bytes, origin, std::make_shared<const GridKeys>(GridKeys{page_keys}));
}

std::optional<ObjectIdentity> PinnedObjectRangeSource::require_identity(const ObjectMeta& meta) {
    if (meta.version && !meta.version->empty()) return ObjectIdentity{ObjectIdentity::Version{*meta.version}};
    if (meta.e_tag && !meta.e_tag->empty()) return ObjectIdentity{ObjectIdentity::ETag{*meta.e_tag}};
    return std::nullopt;
}

RangeCacheResult<void> PinnedObjectRangeSource::check_response(
    const ObjectMeta& response, ByteRange returned, const std::string& location,
    const ObjectIdentity& identity, uint64_t pinned_size, ByteRange requested) {
    auto bad = [](std::string m) { return err(RangeCacheError::response_validation(std::move(m))); };
    if (response.location != location)
        return bad("authoritative range response location " + response.location + " != requested " +
                   location);
    if (response.size != pinned_size)
        return bad("authoritative range response object size " + std::to_string(response.size) +
                   " != pinned " + std::to_string(pinned_size) + " for " + location);
    if (returned.start != requested.start || returned.end != requested.end)
        return bad("authoritative range response " + range_text(returned.start, returned.end) +
                   " != requested " + range_text(requested.start, requested.end) + " for " + location);
    if (auto* v = std::get_if<ObjectIdentity::Version>(&identity.pin)) {
        if (response.version != v->version)
            return bad("authoritative range response version " +
                       store_errors::debug_optional(response.version) + " != pinned " +
                       debug_quoted(v->version) + " for " + location);
    } else if (auto* e = std::get_if<ObjectIdentity::ETag>(&identity.pin)) {
        if (response.e_tag != e->e_tag)
            return bad("authoritative range response ETag " +
                       store_errors::debug_optional(response.e_tag) + " != pinned " +
                       debug_quoted(e->e_tag) + " for " + location);
    }
    return {};
}

namespace {

// One store read of [start, end) under the source's pin, its answer checked against the pin:
// the bytes (their length is the caller's to check), the store's error, or what the answer
// got wrong.
Result<SharedBytes, std::variant<ObjectStoreError, RangeCacheError>> fetch_checked(const PinnedObjectRangeSource& s,
                                                                                  uint64_t start, uint64_t end) {
    Permit permit(s.fetch_limit);
    // The options live with the thread: each read copies the pin's text into the room the
    // last one left rather than allocating it. The store reads them only during the call.
    thread_local GetOptions options;
    fill_get_options(options, s.identity, start, end);
    auto got = s.store->get_opts_shared(s.location(), options);
    if (!got.ok()) return err(std::move(got).error());
    auto checked = PinnedObjectRangeSource::check_response(*got->meta, got->range, s.location(), s.identity, s.size(),
                                                           {start, end});
    if (!checked.ok()) return err(std::move(checked).error());
    return std::move(got->bytes);
}

}  // namespace

Result<SharedBytes, FetchFailure> PinnedObjectRangeSource::fetch_authoritative(uint64_t start,
                                                                               uint64_t end) const {
    auto got = fetch_checked(*this, start, end);
    if (!got.ok()) {
        if (auto* store_error = std::get_if<ObjectStoreError>(&got.error())) return err(FetchFailure{std::move(*store_error)});
        return err(FetchFailure{std::make_shared<const RangeCacheError>(std::get<RangeCacheError>(std::move(got).error()))});
    }
    if (got->size() != end - start)
        return err(FetchFailure{std::make_shared<const RangeCacheError>(RangeCacheError::response_validation(
            "authoritative range " + range_text(start, end) + " for " + location() + " returned " +
            std::to_string(got->size()) + " bytes, expected " + std::to_string(end - start)))});
    return std::move(got).value();
}

StorageResult<SharedBytes> PinnedObjectRangeSource::fetch_range_direct(uint64_t start,
                                                                       uint64_t end) const {
    auto got = fetch_checked(*this, start, end);
    if (!got.ok()) {
        if (auto* store_error = std::get_if<ObjectStoreError>(&got.error())) return err(StorageError(std::move(*store_error)));
        return err(std::get<RangeCacheError>(got.error()).into_store_error(location()));
    }
    if (got->size() != end - start)
        return err(StorageError::corrupted(
            location(), "range " + range_text(start, end) + " returned " + std::to_string(got->size()) +
                            " bytes, expected " + std::to_string(end - start)));
    return std::move(got).value();
}

}  // namespace korvel
