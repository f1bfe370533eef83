// The inside of a RangeCache: its kept configuration, the tier cache and the directory lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "storage/cache/range_source.h"
#include "storage/cache/tier/hybrid_cache.h"

namespace korvel {

struct RangeCache::Impl {
    RangeCacheConfig config;  // disk capacity lowered, block size raised to multiples of 4096
    std::shared_ptr<tier::HybridCache<FetchFailure>> hybrid;
    int lock_fd = -1;  // the locked ".korvel-range-cache.lock"; -1 when memory-only
    ~Impl();
};

// The names of one source's pages from page `first` on, computed once each and shared by
// the source's copies, so that a hit costs no hashing. Slots are filled lock-free; a memo
// exists only for at most kMaxPages pages. Pages below `first` (a grid laid over one region
// of an object reads only there) have no slot: their texts are made on each use.
struct PageKeyMemo {
    static constexpr uint64_t kMaxPages = 262144;
    PageKeyMemo(PageNamer namer, uint64_t first_page, uint64_t pages)
        : keys(std::move(namer)), first(first_page), slots(pages) {}
    ~PageKeyMemo() {
        for (auto& s : slots) delete s.load(std::memory_order_relaxed);
    }
    // A page's key text and its std::hash, which the RAM tier would otherwise compute per probe.
    struct Text {
        std::string text;
        size_t hash;
    };
    // The text of page k, computing it with `make` when missing; null for a page without a slot.
    template <class Make>
    const Text* get(uint64_t k, Make&& make) {
        if (k < first || k - first >= slots.size()) return nullptr;
        auto& slot = slots[k - first];
        const Text* t = slot.load(std::memory_order_acquire);
        if (t) return t;
        std::string made = make();
        const size_t hash = std::hash<std::string>{}(made);
        auto* fresh = new Text{std::move(made), hash};
        if (slot.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return fresh;
        delete fresh;
        return t;
    }
    PageNamer keys;  // of the source's generation: names of its ranges
    uint64_t first;
    std::vector<std::atomic<const Text*>> slots;
};

// Opens and locks the lock file of a disk-tier directory: the open descriptor, or Io /
// DirectoryBusy.
RangeCacheResult<int> lock_range_cache_directory(const std::string& directory);

}  // namespace korvel
