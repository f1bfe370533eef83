// CachePathRegistry: the list of what the typed caches of one SstCache hold (by object path),
// and per namespace scope the object paths its last recorded manifest makes live. It lets a
// prune evict entries of objects that left the manifest, and charges its own memory against a
// byte budget.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/cache/tier/lru_cache.h"

namespace korvel {

enum class CachePathKind : uint8_t {
    ObjectBytes = 0,
    DecodedRowGroup = 1,
    ParquetMetadata = 2,
    EdgeStream = 3,
    EdgeReader = 4,
    PropertySidecar = 5,
    BloomFilter = 6,
    TextIndex = 7,
    VectorIndex = 8,
};

struct CachePathKey {
    CachePathKind kind = CachePathKind::ObjectBytes;
    std::string path;
    uint64_t row_group = 0;  // DecodedRowGroup: the row group; EdgeStream: the page position

    // Whether entries of this kind are told apart by `row_group` as well as by path.
    static bool positioned(CachePathKind kind) {
        return kind == CachePathKind::DecodedRowGroup || kind == CachePathKind::EdgeStream;
    }
    friend bool operator==(const CachePathKey& a, const CachePathKey& b) {
        return a.kind == b.kind && a.path == b.path && (!positioned(a.kind) || a.row_group == b.row_group);
    }
    struct Hash {
        size_t operator()(const CachePathKey& k) const;
    };
};

// All members except on_evict must be called with mutex() held.
class CachePathRegistry {
public:
    explicit CachePathRegistry(uint64_t budget) : budget_(budget) {}

    std::mutex& mutex() { return mu_; }

    bool is_live(std::string_view path) const;
    // Registers the key when it is new and there is room; true when it is registered.
    bool admits(const CachePathKey& key);
    void unregister(const CachePathKey& key);
    void forget_scope(const std::string& scope);
    void recount_scope_bytes();
    // Registered keys under the scope that the live set does not list (all of them when the
    // live set is empty).
    std::vector<CachePathKey> stale_keys(const std::string& scope,
                                         const std::unordered_set<std::string>& live) const;
    // Any registered key (the victim when the registry is full).
    std::optional<CachePathKey> any_registered() const;
    // Records the live set of a scope (steps of a prune after forgetting the scope); sets the
    // overflow flag when it does not fit.
    void record_scope(const std::string& scope, const std::unordered_set<std::string>& live);

    bool overflowed() const { return overflowed_; }
    uint64_t budget() const { return budget_; }
    uint64_t key_bytes() const { return key_bytes_; }
    uint64_t scope_bytes() const { return scope_bytes_; }
    size_t registered_count() const { return registered_.size(); }

    // The eviction listener of a typed cache: unregisters entries evicted or replaced there.
    // Notices arrive after the cache released its own lock, so the key may have been inserted
    // again meanwhile; `held` (called under the registry lock) tells whether the cache still
    // holds it, and a held key stays registered.
    static void on_evict(const std::weak_ptr<CachePathRegistry>& registry, tier::Event event,
                         const CachePathKey& key, const std::function<bool(const CachePathKey&)>& held);

    static constexpr size_t kMaxEmptyScopes = 4096;

private:
    std::mutex mu_;
    std::deque<std::string> empty_scopes_;
    std::unordered_set<CachePathKey, CachePathKey::Hash> registered_;
    std::unordered_map<std::string, std::unordered_set<std::string>> live_paths_;
    uint64_t key_bytes_ = 0;
    uint64_t scope_bytes_ = 0;
    uint64_t budget_ = 0;
    bool overflowed_ = false;
};

}  // namespace korvel
