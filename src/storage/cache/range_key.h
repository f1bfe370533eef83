// ImmutableRangeKey: the key of one cached page of one pinned object generation, and its key
// text, a fixed-length BLAKE3 name that separates caches, objects, generations and pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/blake3.h"
#include "storage/cache/range_cache_error.h"
#include "storage/cache/tier/shared_key.h"
#include "storage/store/object_store.h"

namespace korvel {

struct ObjectIdentity;
struct RangeCacheConfig;

struct ImmutableRangeKey {
    std::string object_path;
    std::string generation_pin;  // identity text, extended by the store instance
    uint64_t start = 0;
    uint64_t end = 0;

    static constexpr size_t kKeyTextBytes = 102;

    // "version:{}", "etag:{}" or "immutable-path-v1"; an empty version or ETag is InvalidKey.
    static RangeCacheResult<std::string> identity(const ObjectIdentity& id);
    // Non-empty path and pin, start < end.
    static RangeCacheResult<void> check_range(const ImmutableRangeKey& key);
    static RangeCacheResult<void> check_range(std::string_view object_path, std::string_view generation_pin,
                                              uint64_t start, uint64_t end);
    // The 102-byte key text under which a disk tier stores the page.
    static std::string hash(const RangeCacheConfig& config, const ImmutableRangeKey& key);
    // The name under which a cache of `config` holds the page (PageNamer::name).
    static std::string page_name(const RangeCacheConfig& config, const ImmutableRangeKey& key);
};

// The key texts of the pages of one object generation in one cache: the hash state over
// everything but the range is made once, so each page's text costs only its last block.
// Immutable after construction; may be shared between threads.
class RangeKeyHasher {
public:
    RangeKeyHasher(const RangeCacheConfig& config, std::string_view object_path, std::string_view generation_pin);
    // ImmutableRangeKey::hash of the key over [start, end).
    std::string text(uint64_t start, uint64_t end) const;
    // The same text written at `out` (kKeyTextBytes of room).
    void write(char* out, uint64_t start, uint64_t end) const;

private:
    blake3::Hasher prefix_;
};

// The names of one generation's pages in one cache, all 102 bytes long so that entries weigh
// the same either way. A cache with a disk tier uses the key texts, which name entries that
// outlive the process. A memory-only cache uses "rm1:", the generation's process-unique number
// and the range, which costs no hashing: its entries die with the process, and a number is
// never given to two generations. Immutable after construction; may be shared between threads.
class PageNamer {
public:
    PageNamer(const RangeCacheConfig& config, std::string_view object_path, std::string_view generation_pin);
    std::string name(uint64_t start, uint64_t end) const;
    // The same name as a key the cache's tiers can share.
    tier::SharedKey key(uint64_t start, uint64_t end) const;

private:
    void write(char* out, uint64_t start, uint64_t end) const;

    std::optional<RangeKeyHasher> texts_;  // with a disk tier
    uint64_t generation_ = 0;              // memory only
};

// The generation pin of a read: the identity text, "@st", the store instance in hex.
std::string generation_pin(const std::string& identity_text, uint64_t store_instance);
// The generation pin of a read through a cache of `config`. A disk tier's entries outlive the
// process, so there the store is named by its persistent identity ("@store:" and the text),
// which a restarted process finds again; a store without one (memory), and every memory-only
// cache, use the store instance.
std::string generation_pin(const std::string& identity_text, const StoreHandle& store,
                           const RangeCacheConfig& config);

// Makes `o` the ranged GET of [start, end) under the identity's condition, every field set
// anew; texts are copied into the room `o` already has, so a reused `o` allocates nothing.
void fill_get_options(GetOptions& o, const ObjectIdentity& id, uint64_t start, uint64_t end);

}  // namespace korvel
