// TableMemo: what the reads of one manifest version learn about its listed tables, kept for
// every snapshot of that version: each table's location, its decoded bloom side-car and its
// opened edge reader, found by the table's position in the manifest. A caller that takes a
// snapshot per call (the client's reads) then pays neither a location rendering nor a keyed
// lookup in a shared cache per listed table and call, however many tables the version lists.
// Tables are immutable and never renamed, so nothing here goes stale while the version lives;
// the owner of the manifest state hands a new memo with each new version.
//
// A kept bloom also answers without the lock or a reference count (bloom_admits): a key's
// read asks it of every listed table that may hold the key, so with many tables these tests,
// one hash for all of them, are most of a warm point read.
//
// Bounded: blooms and readers are kept only while their weights fit the budgets given; past
// them a table is read as without the memo. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "storage/sst/bloom/bloom_filter.h"

namespace korvel {

class PagedEdgeReader;

class TableMemo {
public:
    TableMemo(size_t tables, uint64_t bloom_budget, uint64_t reader_budget);

    size_t size() const { return slots_.size(); }
    // The location of the table at `position` (below size()), made by `render` the first time.
    template <class Render>
    const std::string& location(size_t position, Render&& render) const {
        if (const std::string* known = known_location(position)) return *known;
        return keep_location(position, render());
    }
    // The kept bloom or reader of the table at `position`; null when none is kept (or past the
    // list).
    std::shared_ptr<const BloomFilter> bloom(size_t position) const;
    std::shared_ptr<const PagedEdgeReader> edge_reader(size_t position) const;
    // The kept bloom's test of the key whose BloomFilter::key_hash is `h`; none when the table
    // at `position` keeps no bloom (or is past the list). Takes no lock.
    std::optional<bool> bloom_admits(size_t position, uint64_t h) const {
        if (position >= slots_.size()) return std::nullopt;
        const BloomProbe& probe = probes_[position];
        const uint64_t tag = probe.count_plus_one.load(std::memory_order_acquire);
        if (tag == 0) return std::nullopt;
        return BloomFilter::admits(probe.blocks.load(std::memory_order_relaxed), tag - 1, h);
    }
    // Starts fetching the block bloom_admits(position, h) will read, so that the tests of many
    // tables wait for memory together rather than one after another.
    void prefetch_bloom(size_t position, uint64_t h) const {
        if (position >= slots_.size()) return;
        const BloomProbe& probe = probes_[position];
        const uint64_t tag = probe.count_plus_one.load(std::memory_order_acquire);
        if (tag > 1) {
            const BloomFilter::Block* blocks = probe.blocks.load(std::memory_order_relaxed);
            __builtin_prefetch(blocks + BloomFilter::block_index(h, tag - 1));
        }
    }
    // Keeps one, of the given weight, unless the budget is spent; the first kept stays.
    void keep_bloom(size_t position, std::shared_ptr<const BloomFilter> bloom, uint64_t weight);
    void keep_edge_reader(size_t position, std::shared_ptr<const PagedEdgeReader> reader, uint64_t weight);

    uint64_t bloom_bytes() const;
    uint64_t reader_bytes() const;

private:
    struct Slot {
        std::string location;  // empty until made; never changed once set
        std::shared_ptr<const BloomFilter> bloom;
        std::shared_ptr<const PagedEdgeReader> reader;
    };
    const std::string* known_location(size_t position) const;
    const std::string& keep_location(size_t position, std::string location) const;

    // A kept bloom's blocks, published once under the lock after the bloom is kept (the count
    // plus one last, with release; 0 = none yet) and read without it. The slot's bloom keeps
    // the blocks alive as long as the memo.
    struct BloomProbe {
        std::atomic<const BloomFilter::Block*> blocks{nullptr};
        std::atomic<uint64_t> count_plus_one{0};
    };

    mutable std::shared_mutex mu_;
    mutable std::vector<Slot> slots_;  // sized once; slots are filled, never moved
    std::unique_ptr<BloomProbe[]> probes_;  // one per slot
    uint64_t bloom_budget_, reader_budget_;
    uint64_t bloom_bytes_ = 0, reader_bytes_ = 0;
};

}  // namespace korvel
