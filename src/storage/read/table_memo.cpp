/*
 * Lookups take the mutex shared and the keep calls take it exclusively, filling a slot only while
 * it is empty. A miss is worked out by the caller with no lock held, so two threads may do the
 * same work and the later result is dropped.
 */
#include "storage/read/table_memo.h"

#include <mutex>

namespace korvel {

TableMemo::TableMemo(size_t tables, uint64_t bloom_budget, uint64_t reader_budget)
    : slots_(tables), probes_(std::make_unique<BloomProbe[]>(tables)), bloom_budget_(bloom_budget),
      reader_budget_(reader_budget) {}

const std::string* TableMemo::known_location(size_t position) const {
    std::shared_lock lock(mu_);
    if (position >= slots_.size() || slots_[position].location.empty()) return nullptr;
    // The pointer stays usable after the lock is released, because slots never move and a set
    // location is not written again.
    return &slots_[position].location;
}

const std::string& TableMemo::keep_location(size_t position, std::string location) const {
    std::unique_lock lock(mu_);
    std::string& slot = slots_[position].location;
    if (slot.empty()) slot = std::move(location);
    return slot;
}

std::shared_ptr<const BloomFilter> TableMemo::bloom(size_t position) const {
    std::shared_lock lock(mu_);
    return position < slots_.size() ? slots_[position].bloom : nullptr;
}

std::shared_ptr<const PagedEdgeReader> TableMemo::edge_reader(size_t position) const {
    std::shared_lock lock(mu_);
    return position < slots_.size() ? slots_[position].reader : nullptr;
}

void TableMemo::keep_bloom(size_t position, std::shared_ptr<const BloomFilter> bloom, uint64_t weight) {
    std::unique_lock lock(mu_);
    // Kept bytes never exceed the budget, so the subtraction cannot wrap: with 100 allowed and 70
    // kept, a weight of 30 fits and 31 is refused.
    if (!bloom || position >= slots_.size() || slots_[position].bloom || weight > bloom_budget_ - bloom_bytes_) return;
    BloomProbe& probe = probes_[position];
    probe.blocks.store(bloom->blocks().data(), std::memory_order_relaxed);
    // Stored after the pointer, so a lock-free reader that sees a nonzero count also sees the
    // blocks; a bloom of zero blocks stores 1, distinct from none.
    probe.count_plus_one.store(uint64_t{bloom->blocks().size()} + 1, std::memory_order_release);
    slots_[position].bloom = std::move(bloom);
    bloom_bytes_ += weight;
}

void TableMemo::keep_edge_reader(size_t position, std::shared_ptr<const PagedEdgeReader> reader, uint64_t weight) {
    std::unique_lock lock(mu_);
    if (position >= slots_.size() || slots_[position].reader || weight > reader_budget_ - reader_bytes_) return;
    slots_[position].reader = std::move(reader);
    reader_bytes_ += weight;
}

uint64_t TableMemo::bloom_bytes() const {
    std::shared_lock lock(mu_);
    return bloom_bytes_;
}

uint64_t TableMemo::reader_bytes() const {
    std::shared_lock lock(mu_);
    return reader_bytes_;
}

}  // namespace korvel
