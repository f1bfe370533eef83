/*
 * Keeps a growing list of WAL segments whose copies share one block. An append takes the next slot
 * by raising the block's claimed count, or moves the list to a new block if it cannot.
 */
#include "storage/manifest/wal_segment_list.h"

#include <algorithm>

namespace korvel {

namespace {
constexpr size_t kFirstCapacity = 8;
}

WalSegmentList::WalSegmentList(std::vector<WalSegmentDescriptor> items) : size_(items.size()) {
    if (items.empty()) return;
    block_ = std::make_shared<Block>(0);
    block_->items = std::move(items);
    // Uses size_, since items has been moved from. The block is full, so the next append moves.
    block_->claimed.store(size_, std::memory_order_relaxed);
}

WalSegmentList::WalSegmentList(std::initializer_list<WalSegmentDescriptor> items)
    : WalSegmentList(std::vector<WalSegmentDescriptor>(items)) {}

void WalSegmentList::move_to_fresh_block(size_t capacity) {
    auto fresh = std::make_shared<Block>(capacity);
    // Needs capacity >= size_, and must run before block_ is replaced, because begin() and end()
    // read the old block.
    std::copy(begin(), end(), fresh->items.begin());
    fresh->claimed.store(size_, std::memory_order_relaxed);
    block_ = std::move(fresh);
}

void WalSegmentList::push_back(WalSegmentDescriptor d) {
    size_t expected = size_;
    // Of two lists of size 5 on one block of 8, the first raises claimed to 6; the second then
    // fails and moves to a block of 12.
    const bool claimed = block_ && size_ < block_->items.size() &&
                         block_->claimed.compare_exchange_strong(expected, size_ + 1,
                                                                 std::memory_order_acq_rel);
    if (!claimed) {
        move_to_fresh_block(std::max(kFirstCapacity, 2 * (size_ + 1)));
        block_->claimed.store(size_ + 1, std::memory_order_relaxed);
    }
    block_->items[size_] = std::move(d);
    ++size_;
}

void WalSegmentList::clear() {
    block_.reset();
    size_ = 0;
}

WalSegmentDescriptor& WalSegmentList::mutable_at(size_t i) {
    // A block held by this list alone, with nothing claimed past its end, is seen by no one else.
    if (block_.use_count() != 1 || block_->claimed.load(std::memory_order_acquire) != size_) {
        move_to_fresh_block(size_);
    }
    return block_->items[i];
}

size_t WalSegmentList::common_prefix(const WalSegmentList& other) const {
    const size_t n = std::min(size_, other.size_);
    // Claimed slots in a shared block do not change, so the shorter length is the answer.
    if (block_ == other.block_) return n;
    return size_t(std::mismatch(begin(), begin() + n, other.begin()).first - begin());
}

bool operator==(const WalSegmentList& a, const WalSegmentList& b) {
    return a.size_ == b.size_ && a.common_prefix(b) == a.size_;
}

}  // namespace korvel
