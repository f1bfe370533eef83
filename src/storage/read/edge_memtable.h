// Walks over the memtable entries of one edge type: the committed map first, then the staged
// overlay. They select and order entries only; callers decode records and let the greatest LSN
// win (an overlay entry always carries a greater LSN than the committed one of the same edge).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"

namespace korvel {

// One memtable entry, borrowed from a map that outlives the walk.
struct MemtableEdgeItem {
    const MemKey* key = nullptr;
    const MemEntry* entry = nullptr;
};

// An ordered range of edge keys of one map, both bounds inclusive.
class MemtableEdgeRange {
public:
    // Every edge of the type: (t, 00..00, 00..00) to (t, ff..ff, ff..ff).
    static MemtableEdgeRange whole_type(const Memtable& map, const std::string& edge_type);
    // Every edge of the type leaving `src`: (t, src, 00..00) to (t, src, ff..ff).
    static MemtableEdgeRange type_and_src(const Memtable& map, const std::string& edge_type,
                                          const NodeId& src);

    // The next entry in key order, or none once past the last bound (and ever after).
    std::optional<MemtableEdgeItem> next();

private:
    MemtableEdgeRange(const Memtable& map, MemKey first, MemKey last);

    Memtable::const_iterator it_;
    Memtable::const_iterator end_;
    MemKey last_;
    bool done_ = false;
};

// The memtable edges of one type anchored at one node, or of the whole type. Borrows the maps
// it was built over: it must not outlive the snapshot that made it.
class MemtableEdgeIter {
public:
    enum class Mode : uint8_t {
        Outgoing,   // by src: committed, then overlay, each by ascending dst
        Incoming,   // whole type filtered on dst: each map by ascending src
        WholeType,  // every edge of the type, unfiltered
    };

    MemtableEdgeIter(Mode mode, const Memtable& committed, const Memtable* overlay,
                     std::string edge_type, const NodeId& node);

    std::optional<MemtableEdgeItem> next();
    // As next(), checking the thread's installed limits every few thousand entries walked: an
    // incoming walk passes over every edge of the type to find the few that end at its node.
    StorageResult<std::optional<MemtableEdgeItem>> next_checked();
    // Skips up to n items exactly as n calls of next would; returns how many were skipped.
    size_t advance_by(size_t n);
    // The item after skipping n, as n + 1 calls of next would give.
    std::optional<MemtableEdgeItem> nth(size_t n);
    // Advisory bounds: the lower bound is 0 (exact counts would need a walk); the upper bound is
    // the size of the maps still to be read, none while the overlay is unopened.
    std::pair<size_t, std::optional<size_t>> size_hint() const;

private:
    MemtableEdgeRange open(const Memtable& map) const;
    bool keep(const MemtableEdgeItem& item) const;
    // The next kept item of the range, releasing the range when it ends.
    std::optional<MemtableEdgeItem> pull(std::optional<MemtableEdgeRange>& range) const;
    // As pull, counting the entries it walks in walked_ and checking the limits as they grow.
    StorageResult<std::optional<MemtableEdgeItem>> pull_checked(std::optional<MemtableEdgeRange>& range);
    // Opens the overlay's range once the committed one is done.
    void open_overlay();

    Mode mode_;
    std::string edge_type_;
    NodeId node_;
    std::optional<MemtableEdgeRange> committed_;
    size_t committed_size_ = 0;
    const Memtable* overlay_slot_ = nullptr;  // taken when the committed range ends
    std::optional<MemtableEdgeRange> overlay_;
    size_t overlay_size_ = 0;
    uint64_t walked_ = 0;
};

}  // namespace korvel
