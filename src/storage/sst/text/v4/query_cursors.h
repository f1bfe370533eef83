// The query side of a BM25 search over version 4 segments: the index's summed statistics, the
// two workspace estimates, the min-heap that merges the terms' posting cursors, the phrase test
// of a candidate document and the block-max window that skips whole ranges of documents that
// cannot enter the top k. None of these reads anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "storage/manifest/search_segment.h"
#include "storage/sst/text/v4/query_filter.h"
#include "storage/sst/text/v4/segment_reader.h"

namespace korvel::text_v4 {

struct SegmentTotals {
    uint64_t doc_count = 0;
    uint64_t total_len = 0;
    friend bool operator==(const SegmentTotals&, const SegmentTotals&) = default;
};
// Base segments replace the totals, deltas add their signed changes; none when a segment is not
// a clean text segment, a change leaves the u64 range, or documents reach 0 with a length left.
std::optional<SegmentTotals> sum_segment_statistics(std::span<const SearchSegmentRef> segments);

// What a search over one segment may need at most, before it reads a posting (saturating).
uint64_t estimate_plan_workspace_bytes(const std::map<std::string, TextV4TermDirectoryEntry, std::less<>>& terms,
                                       std::span<const NativeFilterPredicate> predicates,
                                       std::span<const FilterPropertyRef> filter_directory, uint64_t k);
// What the live structures of a running search hold (saturating).
uint64_t estimate_query_workspace_bytes(std::span<const TextV4TermCursor> cursors, const FilterSet& filter,
                                        uint64_t heap_capacity, uint64_t current_len, uint64_t top_k_capacity);

// A binary min-heap of (document ordinal, cursor index), ordered by ordinal then cursor index.
class CursorHeap {
public:
    using Entry = std::pair<uint64_t, uint64_t>;
    void clear() { slots_.clear(); }
    bool empty() const { return slots_.empty(); }
    size_t size() const { return slots_.size(); }
    size_t capacity() const { return slots_.capacity(); }
    void reserve(size_t n) { slots_.reserve(n); }
    const Entry& top() const { return slots_.front(); }
    void push(Entry e);
    Entry pop();

private:
    std::vector<Entry> slots_;
};
// Empties the heap and pushes each cursor that has a posting, in cursor order.
void build_cursor_heap(std::span<const TextV4TermCursor> cursors, CursorHeap& heap);

// Whether document `ordinal` holds every group's tokens at consecutive positions. `cursors` are
// ascending by term; each token's cursor must stand on the document.
bool phrase_matches(uint64_t ordinal, std::span<const std::vector<std::string>> groups,
                    std::span<const TextV4TermCursor> cursors);

// A scored document of one segment search: (ordinal, score).
using OrdinalHit = std::pair<uint64_t, double>;
// Best first: score descending (IEEE total order), ties by ordinal ascending.
bool ordinal_hit_before(const OrdinalHit& a, const OrdinalHit& b);

// The k best hits offered so far, the worst at the root.
class OrdinalTopK {
public:
    explicit OrdinalTopK(uint64_t k);
    uint64_t k() const { return k_; }
    size_t size() const { return heap_.size(); }
    bool full() const { return heap_.size() == k_; }
    // The k-th best score; only while full.
    double threshold() const { return heap_.front().second; }
    void offer(OrdinalHit hit);
    // The kept hits in no particular order; leaves the top k empty.
    std::vector<OrdinalHit> take() { return std::move(heap_); }

private:
    uint64_t k_;
    std::vector<OrdinalHit> heap_;
};

// The BM25 contribution of the posting cursor `c` stands on (tf is its number of positions).
double current_posting_score(const TextV4TermCursor& c, double avgdl);

// One step of the document-ordered merge: pops the heap's least ordinal with every cursor that
// stands on it (their indexes into `matched`), and offers the document to `top` with its BM25
// score when it passes `filter` and the phrase test. Returns the ordinal. The heap must not be
// empty.
uint64_t take_next_document(CursorHeap& heap, std::span<const TextV4TermCursor> cursors, const FilterSet& filter,
                            std::span<const std::vector<std::string>> groups, double avgdl,
                            std::vector<size_t>& matched, OrdinalTopK& top);

struct BlockMaxCursor {
    // With the top-k buffer full (`top_k_len` entries) and `threshold` its k-th score: when no
    // document of the next window [b, e] can reach the threshold, moves every cursor past e
    // (counting the blocks it skips unread) and answers true; else false.
    static StorageResult<bool> next_window(std::vector<TextV4TermCursor>& cursors, double threshold,
                                           uint64_t top_k_len, uint64_t& skipped_blocks);
};

}  // namespace korvel::text_v4

namespace korvel::search_lsm {

// The live point count of a vector index: bases replace it, deltas add their signed change.
std::optional<uint64_t> sum_vector_segment_counts(std::span<const SearchSegmentRef> segments);

}  // namespace korvel::search_lsm
