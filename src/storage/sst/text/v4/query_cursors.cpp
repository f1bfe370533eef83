/*
 * Sums index statistics, estimates workspace and runs the document-ordered merge of a BM25 text
 * search. build_cursor_heap seeds the heap with one entry per cursor that stands on a posting.
 * take_next_document then pops the entries that share the least ordinal, applies the filter and
 * the phrase test, and offers the summed score to OrdinalTopK. It leaves the cursors where they
 * stand, so the caller has to advance those in `matched` and push them again.
 * BlockMaxCursor::next_window moves cursors behind the heap's back, so after it answers true the
 * heap holds stale ordinals and must be rebuilt.
 */
#include "storage/sst/text/v4/query_cursors.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/saturating.h"
#include "storage/sst/text/bm25.h"
#include "storage/sst/text/top_k.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {

// `total` + `change`, or none when the result leaves [0, 2^64 - 1].
std::optional<uint64_t> add_signed(uint64_t total, int64_t change) {
    if (change >= 0) {
        uint64_t out = 0;
        if (__builtin_add_overflow(total, static_cast<uint64_t>(change), &out)) return std::nullopt;
        return out;
    }
    // Negates without overflow even for INT64_MIN, whose positive value does not fit an int64_t.
    // There change + 1 is -(2^63 - 1), its negation fits, and the final + 1 in unsigned arithmetic
    // gives 2^63.
    const uint64_t minus = static_cast<uint64_t>(-(change + 1)) + 1;
    if (minus > total) return std::nullopt;
    return total - minus;
}

const TextV4TermCursor* find_cursor(std::span<const TextV4TermCursor> cursors, std::string_view term) {
    // The binary search relies on the cursors being ascending by term. The result points into the
    // caller's span.
    auto it = std::lower_bound(cursors.begin(), cursors.end(), term,
                               [](const TextV4TermCursor& c, std::string_view t) { return c.term < t; });
    return it != cursors.end() && it->term == term ? &*it : nullptr;
}

std::optional<std::span<const uint32_t>> positions_at(std::span<const TextV4TermCursor> cursors,
                                                     std::string_view term, uint64_t ordinal) {
    const TextV4TermCursor* c = find_cursor(cursors, term);
    // A term without a cursor, a cursor with no posting and a cursor on another document all give
    // none, so the caller sees one answer for "token not in this document".
    if (c == nullptr || !c->has_posting() || c->current().ordinal != ordinal) return std::nullopt;
    return c->positions_of(c->current());
}

// Pairs compare by ordinal first and cursor index second, so entries of one document leave the
// heap in cursor order.
bool heap_less(const CursorHeap::Entry& a, const CursorHeap::Entry& b) { return a < b; }

}  // namespace

// Walks the segments in the given order, which matters because a base discards what was summed
// before it. A base of 10 documents and length 100 followed by a delta of -2 and -15 gives 8 and
// 85. No segments give 0 and 0.
std::optional<SegmentTotals> sum_segment_statistics(std::span<const SearchSegmentRef> segments) {
    SegmentTotals t;
    for (const SearchSegmentRef& s : segments) {
        const SearchSegmentStats& st = s.stats;
        if (st.kind != SearchSegmentStats::Kind::Text || st.term_df_violation_count != 0) return std::nullopt;
        if (s.role == SearchSegmentRole::Delta) {
            if (st.doc_count.kind != SearchStatValue::Kind::Delta || st.total_len.kind != SearchStatValue::Kind::Delta)
                return std::nullopt;
            auto n = add_signed(t.doc_count, st.doc_count.delta);
            auto l = add_signed(t.total_len, st.total_len.delta);
            if (!n || !l) return std::nullopt;
            t = {*n, *l};
        } else {
            if (st.doc_count.kind != SearchStatValue::Kind::Absolute ||
                st.total_len.kind != SearchStatValue::Kind::Absolute)
                return std::nullopt;
            t = {st.doc_count.absolute, st.total_len.absolute};
        }
        // Tested after each segment, so a bad state in the middle is refused even if a later
        // segment would repair it.
        if (t.doc_count == 0 && t.total_len != 0) return std::nullopt;
    }
    return t;
}

// Term costs add up, while the predicates contribute only the costliest one, because
// load_query_filter works through them one after another and keeps just the running set between
// them.
uint64_t estimate_plan_workspace_bytes(const std::map<std::string, TextV4TermDirectoryEntry, std::less<>>& terms,
                                       std::span<const NativeFilterPredicate> predicates,
                                       std::span<const FilterPropertyRef> filter_directory, uint64_t k) {
    uint64_t a = 0;
    for (const auto& [term, entry] : terms) {
        uint64_t largest = 0;
        for (const auto& m : entry.blocks) {
            // A block of 128 postings, 300 stored and 500 raw bytes counts 5120 + 300 + 1000 =
            // 6420. Only the largest block of a term enters the sum.
            uint64_t block = saturating_mul(40, m.posting_count);
            block = saturating_add(block, m.block.stored_len);
            block = saturating_add(block, saturating_mul(2, m.block.raw_len));
            largest = std::max(largest, block);
        }
        uint64_t amount = saturating_add(264, term.size());
        amount = saturating_add(amount, saturating_mul(72, entry.blocks.size()));
        a = saturating_add(a, saturating_add(amount, largest));
    }
    uint64_t d_max = 0;
    uint64_t p = 0;
    for (const NativeFilterPredicate& pred : predicates) {
        auto prop = std::lower_bound(filter_directory.begin(), filter_directory.end(), pred.property,
                                     [](const FilterPropertyRef& r, const std::string& n) { return r.property < n; });
        // load_query_filter skips such a predicate too, so it costs nothing here.
        if (prop == filter_directory.end() || prop->property != pred.property) continue;
        // Bitmap size in whole 64-bit words: 100 rows take 2 words, so 16 bytes.
        const uint64_t b = saturating_mul(prop->row_count / 64 + (prop->row_count % 64 != 0), 8);
        const std::vector<size_t> m = match_filter_values(prop->values, pred.values);
        uint64_t f = 0;
        // Uses the same batches as load_query_filter, which holds the buffers of one batch at a
        // time, so the largest batch counts and not their sum.
        for (size_t start = 0; start < m.size(); start += kFilterBatch) {
            const size_t n = std::min(kFilterBatch, m.size() - start);
            uint64_t chunk = saturating_mul(48, n);
            for (size_t i = 0; i < n; ++i) chunk = saturating_add(chunk, prop->values[m[start + i]].block.stored_len);
            f = std::max(f, chunk);
        }
        uint64_t g = 0, sparse_sum = 0;
        bool any_dense = false;
        for (size_t i : m) {
            const FilterValueRef& v = prop->values[i];
            const bool dense = v.posting == search_delta::FilterPostingKind::Dense;
            const uint64_t d = dense ? b : saturating_mul(8, v.cardinality);
            any_dense = any_dense || dense;
            if (!dense) sparse_sum = saturating_add(sparse_sum, d);
            g = std::max(g, saturating_add(d, v.block.raw_len));
        }
        // Bounds the union of the predicate's values: a dense value forces a bitmap, and lists
        // turn into one when they would outgrow it. With 6400 rows b is 800, so lists of 30 and 50
        // ordinals give 640, while 200 ordinals are capped at 800.
        const uint64_t u = any_dense ? b : std::min(b, sparse_sum);
        uint64_t amount = saturating_mul(8, std::min<uint64_t>(prop->values.size(), pred.values.size()));
        // Here p is still the size of the set left by the earlier predicates, which is held while
        // this one loads. It must be added before it is updated below.
        amount = saturating_add(amount, p);
        amount = saturating_add(amount, saturating_mul(3, u));
        amount = saturating_add(amount, f);
        amount = saturating_add(amount, g);
        // An intersection cannot outgrow the smaller of its two sets.
        p = p == 0 ? u : std::min(p, u);
        d_max = std::max(d_max, amount);
    }
    uint64_t out = saturating_add(a, d_max);
    out = saturating_add(out, saturating_mul(16, saturating_add(k, 1)));
    out = saturating_add(out, saturating_mul(32, terms.size()));
    out = saturating_add(out, saturating_mul(320, k));
    return saturating_add(out, 65536);
}

uint64_t estimate_query_workspace_bytes(std::span<const TextV4TermCursor> cursors, const FilterSet& filter,
                                        uint64_t heap_capacity, uint64_t current_len, uint64_t top_k_capacity) {
    uint64_t out = 0;
    for (const TextV4TermCursor& c : cursors) {
        uint64_t amount = c.term.size();
        amount = saturating_add(amount, saturating_mul(64, c.blocks.size()));
        amount = saturating_add(amount, saturating_mul(8, c.bounds.size()));
        // Capacity and not size, since a vector keeps its allocation when its elements are
        // cleared.
        amount = saturating_add(amount, saturating_mul(40, c.postings.capacity()));
        amount = saturating_add(amount, saturating_mul(4, c.positions.capacity()));
        out = saturating_add(out, saturating_add(amount, 136));
    }
    out = saturating_add(out, filter.modeled_bytes());
    out = saturating_add(out, saturating_mul(16, heap_capacity));
    out = saturating_add(out, saturating_mul(8, current_len));
    return saturating_add(out, saturating_mul(16, top_k_capacity));
}

void CursorHeap::push(Entry e) {
    slots_.push_back(e);
    size_t j = slots_.size() - 1;
    while (j > 0) {
        const size_t parent = (j - 1) / 2;
        // Stops at the first parent that is not greater, since the ancestors above it are no
        // greater than that parent.
        if (!heap_less(slots_[j], slots_[parent])) break;
        std::swap(slots_[j], slots_[parent]);
        j = parent;
    }
}

// The heap must not be empty. The last entry takes the root's place and sinks until neither child
// is less; with a single entry the loop ends at once on an empty heap.
CursorHeap::Entry CursorHeap::pop() {
    const Entry top = slots_.front();
    slots_.front() = slots_.back();
    slots_.pop_back();
    size_t j = 0;
    for (;;) {
        const size_t l = 2 * j + 1, r = 2 * j + 2;
        size_t least = j;
        if (l < slots_.size() && heap_less(slots_[l], slots_[least])) least = l;
        // Compared with the lesser of parent and left child, so the swap lifts the least of the
        // three and the heap order holds on both sides.
        if (r < slots_.size() && heap_less(slots_[r], slots_[least])) least = r;
        if (least == j) break;
        std::swap(slots_[j], slots_[least]);
        j = least;
    }
    return top;
}

void build_cursor_heap(std::span<const TextV4TermCursor> cursors, CursorHeap& heap) {
    heap.clear();
    for (size_t i = 0; i < cursors.size(); ++i)
        if (cursors[i].has_posting()) heap.push({cursors[i].current().ordinal, i});
}

// Tries each position of a group's first token as the start of the phrase, and looks up the k-th
// token at start + k. If the first token is at 7, a group of three needs the others at 8 and 9. No
// groups at all match every document, but an empty group matches none.
bool phrase_matches(uint64_t ordinal, std::span<const std::vector<std::string>> groups,
                    std::span<const TextV4TermCursor> cursors) {
    for (const auto& group : groups) {
        if (group.empty()) return false;
        const auto first = positions_at(cursors, group[0], ordinal);
        if (!first) return false;
        bool matched = false;
        for (uint32_t p : *first) {
            bool all = true;
            for (size_t k = 1; all && k < group.size(); ++k) {
                const auto next = positions_at(cursors, group[k], ordinal);
                // Widened to 64 bits so that a start near UINT32_MAX cannot wrap round to a small
                // position. The binary search below needs ascending positions.
                const uint64_t want = static_cast<uint64_t>(p) + k;
                all = next && want <= UINT32_MAX &&
                      std::binary_search(next->begin(), next->end(), static_cast<uint32_t>(want));
            }
            if (all) {
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

bool ordinal_hit_before(const OrdinalHit& a, const OrdinalHit& b) {
    // Integer keys give a strict order for every pair of scores, which the standard heap functions
    // require and plain double comparison would not give with a NaN.
    const int64_t ka = text::score_order_key(a.second), kb = text::score_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
}

// Room for k hits is taken up front, so a large k costs memory before the first offer.
OrdinalTopK::OrdinalTopK(uint64_t k) : k_(k) { heap_.reserve(static_cast<size_t>(k) + 1); }

void OrdinalTopK::offer(OrdinalHit hit) {
    // Without this, a full but empty heap would reach front() below.
    if (k_ == 0) return;
    if (heap_.size() == k_) {
        // Worse than the k-th best: nothing changes.
        if (!ordinal_hit_before(hit, heap_.front())) return;
        // Using "better" as the heap's less-than keeps the worst hit at the root. pop_heap moves
        // it to the back, where the new hit overwrites it. With k = 2 and scores 5 and 3 held, an
        // offer of 4 replaces the 3.
        std::pop_heap(heap_.begin(), heap_.end(), ordinal_hit_before);
        heap_.back() = hit;
    } else {
        heap_.push_back(hit);
    }
    std::push_heap(heap_.begin(), heap_.end(), ordinal_hit_before);
}

// The cursor must stand on a posting.
double current_posting_score(const TextV4TermCursor& c, double avgdl) {
    const CursorPosting& p = c.current();
    return text::bm25_term_score(p.tf, p.token_count, c.idf, avgdl);
}

uint64_t take_next_document(CursorHeap& heap, std::span<const TextV4TermCursor> cursors, const FilterSet& filter,
                            std::span<const std::vector<std::string>> groups, double avgdl,
                            std::vector<size_t>& matched, OrdinalTopK& top) {
    const auto [ordinal, first] = heap.pop();
    matched.clear();
    matched.push_back(first);
    while (!heap.empty() && heap.top().first == ordinal) matched.push_back(heap.pop().second);
    // Both tests and the scoring read the cursors' current postings, so no cursor may be advanced
    // before this is done.
    if (filter.contains(ordinal) && phrase_matches(ordinal, groups, cursors)) {
        double score = 0.0;
        for (size_t i : matched) score += current_posting_score(cursors[i], avgdl);
        if (text::bm25_eligible(score)) top.offer({ordinal, score});
    }
    // Returned for a rejected document as well, with `matched` filled, so the caller can move on
    // either way.
    return ordinal;
}

StorageResult<bool> BlockMaxCursor::next_window(std::vector<TextV4TermCursor>& cursors, double threshold,
                                                uint64_t top_k_len, uint64_t& skipped_blocks) {
    if (top_k_len == 0 || !std::isfinite(threshold) || !(threshold > 0.0)) return false;
    // The least ordinal a cursor can still yield, found without reading a block. After a pending
    // seek that is at least seek_target + 1.
    auto candidate = [](const TextV4TermCursor& c) -> std::optional<uint64_t> {
        if (c.has_posting()) return c.current().ordinal;
        if (c.next_block >= c.blocks.size()) return std::nullopt;
        const uint64_t first = c.blocks[c.next_block].first_ordinal;
        if (!c.seek_pending) return first;
        // Nothing lies beyond the largest ordinal, and adding 1 would wrap to 0.
        if (c.seek_target == UINT64_MAX) return std::nullopt;
        return std::max(first, c.seek_target + 1);
    };
    std::optional<uint64_t> b;
    for (const auto& c : cursors) {
        if (auto o = candidate(c)) b = b ? std::min(*b, *o) : *o;
    }
    if (!b) return false;
    // The window ends at the least last ordinal of the cursors' current blocks, so one block bound
    // per cursor covers it. Blocks [0, 90] and [40, 120] give e = 90.
    std::optional<uint64_t> e;
    for (const auto& c : cursors) {
        std::optional<size_t> current;
        if (c.has_posting()) {
            // next_block names the first block not yet loaded, so the postings in hand come from
            // the one before.
            if (c.next_block > 0) current = c.next_block - 1;
        } else if (c.next_block < c.blocks.size()) {
            current = c.next_block;
        }
        if (current) e = e ? std::min(*e, c.blocks[*current].last_ordinal) : c.blocks[*current].last_ordinal;
    }
    if (!e) return err(invariant("text v4 block-max window has no posting block"));
    if (*e < *b) return err(invariant("text v4 block-max window boundaries are inconsistent"));

    double sum = 0.0;
    for (const auto& c : cursors) {
        std::optional<size_t> block;
        if (c.has_posting()) {
            // A cursor already past e cannot add to a score inside the window, so its bound is
            // left out.
            if (c.current().ordinal <= *e) {
                if (c.next_block == 0) return err(invariant("text v4 block-max cursor lost an authenticated upper bound"));
                block = c.next_block - 1;
            }
        } else if (c.next_block < c.blocks.size()) {
            auto o = candidate(c);
            if (o && *o <= *e) block = c.next_block;
        }
        if (!block) continue;
        if (*block >= c.bounds.size()) return err(invariant("text v4 block-max cursor lost an authenticated upper bound"));
        sum += c.bounds[*block];
        if (std::isnan(sum) || std::isinf(sum) || sum < 0.0)
            return err(invariant("text v4 block-max upper-bound sum became non-finite"));
        // Rounded up one step, so the float sum never falls below the exact one.
        sum = sum == 0.0 ? std::bit_cast<double>(uint64_t{1}) : std::bit_cast<double>(std::bit_cast<uint64_t>(sum) + 1);
        // One step up from the largest finite double is infinity, hence the second test.
        if (std::isinf(sum)) return err(invariant("text v4 block-max upper-bound sum became non-finite"));
    }
    // A sum equal to the threshold also stops the skip, so a possible tie is still scored.
    if (sum >= threshold) return false;

    for (auto& c : cursors) {
        if (c.has_posting()) {
            // Searches from the current position on, so a cursor never moves back. If a posting
            // past e remains, the loaded block stays in use.
            auto past = std::upper_bound(c.postings.begin() + static_cast<ptrdiff_t>(c.position), c.postings.end(), *e,
                                         [](uint64_t t, const CursorPosting& p) { return t < p.ordinal; });
            c.position = static_cast<size_t>(past - c.postings.begin());
            if (c.has_posting()) continue;
        }
        c.clear_postings();
        // Passes blocks that end inside the window without loading them. With e = 90, a block
        // ending at 90 is skipped and one ending at 150 is kept.
        while (c.next_block < c.blocks.size() && c.blocks[c.next_block].last_ordinal <= *e) {
            ++c.next_block;
            if (__builtin_add_overflow(skipped_blocks, uint64_t{1}, &skipped_blocks))
                return err(invariant("text v4 skipped block count overflows"));
        }
        c.seek_target = *e;
        // A seek is needed only when the next block straddles e. With e = 90, block [80, 200]
        // leaves a seek pending and its candidate is 91, while block [100, 200] simply starts at
        // 100.
        c.seek_pending = c.next_block < c.blocks.size() && c.blocks[c.next_block].first_ordinal <= *e;
    }
    return true;
}

}  // namespace korvel::text_v4

namespace korvel::search_lsm {

// Follows the segment order as sum_segment_statistics does: a base overwrites the count, and a
// delta that would take it below 0 or past 2^64 - 1 gives none.
std::optional<uint64_t> sum_vector_segment_counts(std::span<const SearchSegmentRef> segments) {
    uint64_t live = 0;
    for (const SearchSegmentRef& s : segments) {
        if (s.stats.kind != SearchSegmentStats::Kind::Vector) return std::nullopt;
        const SearchStatValue& v = s.stats.live_count;
        if (s.role == SearchSegmentRole::Delta) {
            if (v.kind != SearchStatValue::Kind::Delta) return std::nullopt;
            auto next = text_v4::add_signed(live, v.delta);
            if (!next) return std::nullopt;
            live = *next;
        } else {
            if (v.kind != SearchStatValue::Kind::Absolute) return std::nullopt;
            live = v.absolute;
        }
    }
    return live;
}

}  // namespace korvel::search_lsm
