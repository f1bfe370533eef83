// WalSegmentList: the manifest's WAL segment list, shared between successive manifests.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "storage/manifest/wal_segment_descriptor.h"

namespace korvel {

// An immutable list of segment descriptors that copies in O(1) and appends in amortized O(1):
// a commit's manifest lists every segment of the one before plus its own, so the lists of
// successive manifests share one block of storage instead of each holding a copy.
//
// A block's slots are claimed in order and a claimed slot is written once, by the list that
// claimed it, before that list is shared. Every list reads only the slots below its own size,
// which were written before it existed, so lists sharing a block never see each other's
// appends. An append claims the slot just past the list's end; when another list claimed it
// first (two successors of one manifest) or the block is full, the list moves to a fresh block.
class WalSegmentList {
public:
    using value_type = WalSegmentDescriptor;
    using const_iterator = const WalSegmentDescriptor*;
    using iterator = const_iterator;
    using size_type = size_t;

    WalSegmentList() = default;
    WalSegmentList(std::vector<WalSegmentDescriptor> items);  // NOLINT(google-explicit-constructor)
    WalSegmentList(std::initializer_list<WalSegmentDescriptor> items);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const WalSegmentDescriptor* begin() const { return data(); }
    const WalSegmentDescriptor* end() const { return data() + size_; }
    const WalSegmentDescriptor& operator[](size_t i) const { return data()[i]; }
    const WalSegmentDescriptor& back() const { return data()[size_ - 1]; }
    std::span<const WalSegmentDescriptor> span() const { return {data(), size_}; }
    std::vector<WalSegmentDescriptor> to_vector() const { return {begin(), end()}; }

    void push_back(WalSegmentDescriptor d);
    void clear();
    // A descriptor to change in place; the list first takes storage of its own unless no other
    // list can see it.
    WalSegmentDescriptor& mutable_at(size_t i);

    // How many leading descriptors the two lists have in common: without comparing them when
    // both read one block.
    size_t common_prefix(const WalSegmentList& other) const;

    friend bool operator==(const WalSegmentList& a, const WalSegmentList& b);

private:
    struct Block {
        explicit Block(size_t capacity) : items(capacity) {}
        std::vector<WalSegmentDescriptor> items;  // sized once, never reallocated
        std::atomic<size_t> claimed{0};           // slots below this are taken
    };

    const WalSegmentDescriptor* data() const { return block_ ? block_->items.data() : nullptr; }
    // Copies this list into a block of `capacity` slots it alone holds.
    void move_to_fresh_block(size_t capacity);

    std::shared_ptr<Block> block_;
    size_t size_ = 0;
};

}  // namespace korvel
