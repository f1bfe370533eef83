// The inside of a RangeCache: its kept configuration, the tier cache and the directory lock.
#pragma once

#include <atomic>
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

// The names of one source's pages from page `first` on, computed once each and shared by
// the source's copies, so that a hit costs no hashing. A name is the key the RAM tier stores
// the page under, one text for both. Slots are filled lock-free, in chunks of kChunkSlots made
// on first use, so that an object read at a few places costs a few chunks, not a slot per
// page; a memo exists only for at most kMaxPages pages. Pages below `first` (a grid laid over
// one region of an object reads only there) have no slot: their names are made on each use.
struct PageKeyMemo {
    static constexpr uint64_t kMaxPages = 262144;
    static constexpr uint64_t kChunkSlots = 16;
    using Key = tier::SharedKey;

    PageKeyMemo(PageNamer namer, uint64_t first_page, uint64_t page_count)
        : keys(std::move(namer)),
          first(first_page),
          pages(page_count),
          chunks(std::make_unique<std::atomic<Chunk*>[]>(chunk_count())) {}
    ~PageKeyMemo() {
        for (uint64_t c = 0; c < chunk_count(); ++c) {
            Chunk* chunk = chunks[c].load(std::memory_order_relaxed);
            if (!chunk) continue;
            for (auto& slot : chunk->slots) Key::adopt(slot.load(std::memory_order_relaxed));
            delete chunk;
        }
    }
    PageKeyMemo(const PageKeyMemo&) = delete;
    PageKeyMemo& operator=(const PageKeyMemo&) = delete;

    // The name of page k, made with `make` (() -> Key) when missing; empty for a page without
    // a slot. Valid while the memo lives.
    template <class Make>
    Key::Ref get(uint64_t k, Make&& make) {
        if (k < first || k - first >= pages) return {};
        const uint64_t i = k - first;
        auto& slot = chunk(i / kChunkSlots).slots[i % kChunkSlots];
        Key::Ref t = slot.load(std::memory_order_acquire);
        if (t) return t;
        Key::Ref fresh = make().release();
        if (slot.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return fresh;
        Key::adopt(fresh);  // another thread named the page first: its name stays
        return t;
    }

    PageNamer keys;  // of the source's generation: names of its ranges
    uint64_t first;
    uint64_t pages;

private:
    struct Chunk {
        std::atomic<Key::Ref> slots[kChunkSlots] = {};
    };
    static_assert(std::atomic<Key::Ref>::is_always_lock_free);
    uint64_t chunk_count() const { return (pages + kChunkSlots - 1) / kChunkSlots; }
    Chunk& chunk(uint64_t c) {
        Chunk* got = chunks[c].load(std::memory_order_acquire);
        if (got) return *got;
        auto* fresh = new Chunk;
        if (chunks[c].compare_exchange_strong(got, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *got;
    }
    std::unique_ptr<std::atomic<Chunk*>[]> chunks;
};

// Opens and locks the lock file of a disk-tier directory: the open descriptor, or Io /
// DirectoryBusy.
RangeCacheResult<int> lock_range_cache_directory(const std::string& directory);

}  // namespace korvel
