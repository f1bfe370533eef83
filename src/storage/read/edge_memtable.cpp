/*
 * Walks the edges of one type held in memory, first in the committed memtable and then in the
 * pending overlay. Outgoing walks cover the key range of one source node; incoming walks cover the
 * whole type and filter by destination, because the ranges rely on keys ordered by type, source
 * and destination. The two maps are not merged, so an edge present in both is returned twice and
 * the consumer must choose by LSN. The checked and unchecked calls share one position.
 */
#include "storage/read/edge_memtable.h"

#include <cstring>

#include "core/query_deadline.h"
#include "storage/read/snapshot.h"

namespace korvel {

namespace {

// Ids of all 0x00 and all 0xFF bytes serve as the lowest and highest possible endpoint, which
// holds as long as ids compare as unsigned bytes.
NodeId filled(uint8_t byte) {
    NodeId id;
    std::memset(id.bytes.data(), byte, id.bytes.size());
    return id;
}

}  // namespace

// Both bounds are inclusive. The range keeps iterators into the map, so the map must outlive it.
MemtableEdgeRange::MemtableEdgeRange(const Memtable& map, MemKey first, MemKey last)
    : it_(map.lower_bound(first)), end_(map.end()), last_(std::move(last)) {}

MemtableEdgeRange MemtableEdgeRange::whole_type(const Memtable& map, const std::string& edge_type) {
    return MemtableEdgeRange(map, MemKey::edge(edge_type, filled(0x00), filled(0x00)),
                             MemKey::edge(edge_type, filled(0xFF), filled(0xFF)));
}

MemtableEdgeRange MemtableEdgeRange::type_and_src(const Memtable& map, const std::string& edge_type,
                                                  const NodeId& src) {
    return MemtableEdgeRange(map, MemKey::edge(edge_type, src, filled(0x00)),
                             MemKey::edge(edge_type, src, filled(0xFF)));
}

std::optional<MemtableEdgeItem> MemtableEdgeRange::next() {
    // Once the end is reached, done_ makes every later call return nothing.
    if (done_ || it_ == end_ || last_ < it_->first) {
        done_ = true;
        return std::nullopt;
    }
    // The item points at the key and entry inside the map and copies neither, so it is usable only
    // while that entry stays there.
    MemtableEdgeItem item{&it_->first, &it_->second};
    ++it_;
    return item;
}

MemtableEdgeIter::MemtableEdgeIter(Mode mode, const Memtable& committed, const Memtable* overlay,
                                   std::string edge_type, const NodeId& node)
    : mode_(mode),
      edge_type_(std::move(edge_type)),
      node_(node),
      committed_size_(committed.size()),
      overlay_slot_(overlay) {
    // An empty map has nothing to walk: skip forming its range keys.
    if (!committed.empty()) committed_.emplace(open(committed));
}

MemtableEdgeRange MemtableEdgeIter::open(const Memtable& map) const {
    if (mode_ == Mode::Outgoing) return MemtableEdgeRange::type_and_src(map, edge_type_, node_);
    return MemtableEdgeRange::whole_type(map, edge_type_);
}

bool MemtableEdgeIter::keep(const MemtableEdgeItem& item) const {
    if (mode_ != Mode::Incoming) return true;
    return item.key->is_edge() && item.key->dst == node_;
}

std::optional<MemtableEdgeItem> MemtableEdgeIter::pull(std::optional<MemtableEdgeRange>& range) const {
    while (range) {
        auto item = range->next();
        if (!item) {
            // Dropping the finished range sends later calls straight on to the overlay.
            range.reset();
            break;
        }
        if (keep(*item)) return item;
    }
    return std::nullopt;
}

void MemtableEdgeIter::open_overlay() {
    // Each map is opened at most once: the slot is emptied as the overlay's range opens.
    if (overlay_slot_ == nullptr) return;
    overlay_size_ = overlay_slot_->size();
    if (overlay_size_ != 0) overlay_.emplace(open(*overlay_slot_));
    overlay_slot_ = nullptr;
}

std::optional<MemtableEdgeItem> MemtableEdgeIter::next() {
    if (auto item = pull(committed_)) return item;
    // Reached only when the committed map is used up, so overlay entries come after all committed
    // ones and are not interleaved in key order.
    open_overlay();
    return pull(overlay_);
}

StorageResult<std::optional<MemtableEdgeItem>> MemtableEdgeIter::pull_checked(
    std::optional<MemtableEdgeRange>& range) {
    while (range) {
        // The step is counted before the filter, so an incoming walk that matches nothing still
        // checks the deadline once every 4096 steps. The counter runs on across both maps.
        if ((++walked_ & 4095u) == 0) KORVEL_TRY(query_deadline::check());
        auto item = range->next();
        if (!item) {
            range.reset();
            break;
        }
        if (keep(*item)) return item;
    }
    return std::optional<MemtableEdgeItem>();
}

StorageResult<std::optional<MemtableEdgeItem>> MemtableEdgeIter::next_checked() {
    if (auto item = KORVEL_TRY(pull_checked(committed_))) return item;
    open_overlay();
    return pull_checked(overlay_);
}

size_t MemtableEdgeIter::advance_by(size_t n) {
    size_t skipped = 0;
    while (skipped < n && next()) ++skipped;
    return skipped;
}

// Counts from zero: nth(0) equals next(). With two items left, nth(2) skips both and returns
// nothing.
std::optional<MemtableEdgeItem> MemtableEdgeIter::nth(size_t n) {
    if (advance_by(n) < n) return std::nullopt;
    return next();
}

std::pair<size_t, std::optional<size_t>> MemtableEdgeIter::size_hint() const {
    // The lower bound is 0 because the range or the filter may leave nothing. With 10 committed
    // and 4 overlay entries there is no upper bound until the overlay opens; after that it is 4,
    // since the committed range is gone. Entries already returned are not subtracted.
    if (overlay_slot_ != nullptr) return {0, std::nullopt};
    size_t upper = (committed_ ? committed_size_ : 0) + (overlay_ ? overlay_size_ : 0);
    return {0, upper};
}

MemtableEdgeIter EdgeReads::memtable_edges(const std::string& edge_type, const NodeId& node,
                                          bool incoming) const {
    using Mode = MemtableEdgeIter::Mode;
    return MemtableEdgeIter(incoming ? Mode::Incoming : Mode::Outgoing, *self().memtable_, self().overlay_.get(),
                            edge_type, node);
}

MemtableEdgeIter EdgeReads::memtable_edge_walk(const std::string& edge_type) const {
    // In this mode neither the range nor the filter reads the node, so a default id is enough.
    return MemtableEdgeIter(MemtableEdgeIter::Mode::WholeType, *self().memtable_, self().overlay_.get(),
                            edge_type, NodeId{});
}

}  // namespace korvel
