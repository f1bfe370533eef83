/*
 * Produces the best candidates of one segment, taking either an exact scan of a delta or a tree
 * search of the base. The delta path reserves its estimated memory, turns the filters into a set
 * of admitted row ordinals, then decodes page after page, scores the admitted rows and keeps the
 * best in a bounded heap. The base path leaves reservation and filtering to the tree search and
 * converts its hits. Both report how many rows matched and whether the whole segment was covered,
 * which lets the caller decide on a larger round. The estimate functions mirror the scan's
 * allocations, so a change to one needs a change to the other.
 */
#include "storage/search_read/vector_round.h"

#include <algorithm>
#include <cmath>

#include "ann/search.h"
#include "ann/space.h"
#include "core/saturating.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/vector/v5/v5_search.h"

namespace korvel::search_lsm_read {

namespace {

namespace v5 = sst::vector::v5;
namespace v6 = vector::v6;
using search_delta::FilterPostingKind;

// Charged per heap slot, so it has to cover the size of a VectorCandidate.
constexpr uint64_t kCandidateBytes = 48;
constexpr uint64_t kRoundSlack = 65536;
constexpr const char* kVg6Operation = "vector v6 exact search";

std::string fmt_dimension(size_t query, uint32_t dimension) {
    return "vector v6 query dimension " + std::to_string(query) + " != index dimension " + std::to_string(dimension);
}

const search_delta::FilterPropertyRef* find_property(const v6::Footer& footer, const std::string& name) {
    // The binary search relies on the footer listing its properties in ascending order. A null
    // result means the property has no entry.
    auto it = std::lower_bound(footer.filters.begin(), footer.filters.end(), name,
                               [](const search_delta::FilterPropertyRef& p, const std::string& n) { return p.property < n; });
    return it != footer.filters.end() && it->property == name ? &*it : nullptr;
}

// The stored bytes of a block, checked and decompressed.
StorageResult<std::string> fetch_block(const ByteSource& source, const search_delta::SearchBlockRef& block,
                                       std::string_view label) {
    uint64_t end = 0;
    // A damaged footer could make offset plus length wrap to a small end, so the sum is checked
    // before it is used as a range.
    if (__builtin_add_overflow(block.offset, static_cast<uint64_t>(block.stored_len), &end))
        return err(v6::err_block_range_overflows());
    const SharedBytes stored = KORVEL_TRY(source.read_range(block.offset, end));
    return v6::block_fetch_and_decode(stored.view(), block, label);
}

// Pages are decoded one at a time into the same buffers, so the largest counts and not the sum.
// Example: 100 rows with 4000 raw bytes need 6400 + 12000 = 18400.
uint64_t largest_page_bytes(const v6::Footer& footer) {
    uint64_t largest = 0;
    for (const auto& p : footer.pages)
        largest = std::max(largest, saturating_add(saturating_mul(64, p.rows), saturating_mul(3, p.block.raw_len)));
    return largest;
}

// Estimates the peak over the filters, not their total. Suppose a bitmap takes 1000 bytes. A first
// filter matching sparse values of 10 and 20 rows, at most 100 raw bytes each, has a set of 240
// bytes and needs 200 + 240 = 440. A second one with a dense value of 1000 raw bytes needs 2000 +
// 1000 + 240 = 3240, the last term being the earlier set still held. The result is 3240.
uint64_t filter_phase_bytes(const v6::Footer& footer, std::span<const CanonicalFilter> filters, uint64_t rows) {
    const uint64_t bitmap = search_delta::dense_bitmap_bytes(rows);
    uint64_t largest = 0, smallest_earlier = 0;
    for (const CanonicalFilter& filter : filters) {
        const search_delta::FilterPropertyRef* entry = find_property(footer, filter.property);
        if (entry == nullptr) continue;
        uint64_t max_raw = 0, ordinal_bytes = 0;
        bool any_dense = false;
        for (const size_t i : text_v4::match_filter_values(entry->values, filter.values)) {
            const auto& v = entry->values[i];
            max_raw = std::max<uint64_t>(max_raw, v.block.raw_len);
            any_dense = any_dense || v.posting == FilterPostingKind::Dense;
            ordinal_bytes = saturating_add(ordinal_bytes, saturating_mul(8, v.cardinality));
        }
        // One dense posting makes the union a bitmap whatever the cardinalities are. Without one,
        // ordinals at 8 bytes each are assumed only while they are smaller than the bitmap.
        const uint64_t set_bytes = ordinal_bytes < bitmap && !any_dense ? ordinal_bytes : bitmap;
        largest = std::max(largest, saturating_add(saturating_add(saturating_mul(2, max_raw), set_bytes), smallest_earlier));
        // A set of 0 bytes leaves the next filter without an earlier set.
        smallest_earlier = smallest_earlier == 0 ? set_bytes : std::min(smallest_earlier, set_bytes);
    }
    return largest;
}

// The query is validated first, then memory is reserved, and only then are postings and pages
// read. The reservation lives in a local, so it spans the filter phase and the scan.
StorageResult<SegmentRoundResult> vg6_round(const v6::OpenedVg6Segment& seg, const VectorRound& round,
                                            const SearchWorkspacePool& pool, const ReadContext& ctx) {
    const v6::Footer& footer = seg.footer;
    const std::span<const float> query = round.query;
    if (query.size() != footer.dimension) return err(StorageError::invariant(fmt_dimension(query.size(), footer.dimension)));
    // A NaN or infinity in the query would spread into the scores and make their ranking
    // meaningless.
    for (const float x : query)
        if (!std::isfinite(x)) return err(StorageError::invariant("vector v6 query contains a non-finite component"));
    const uint64_t rows = footer.binding.segment.live_payload_count;
    SegmentRoundResult out;
    out.exhausted = true;
    // Nothing to rank: no read, no reservation (the read itself never asks for such a round).
    if (round.budget == 0 || rows == 0) return out;

    const SearchWorkspaceLease lease =
        KORVEL_TRY(pool.acquire(kVg6Operation, vg6_round_workspace_bytes(seg, round.canonical, round.budget), ctx));
    const Vg6FilterResult filter = KORVEL_TRY(evaluate_vg6_filters(seg, round.canonical));

    const bool higher_better = footer.metric != Metric::Euclidean;
    // The standard heap functions keep the greatest element in front. With "better" given as the
    // less-than relation, the greatest is the worst candidate, which is the one to evict. With
    // cosine scores 0.9, 0.7 and 0.8 the front is 0.7.
    auto worse_on_top = [higher_better](const VectorCandidate& a, const VectorCandidate& b) {
        return candidate_better(a, b, higher_better);
    };
    std::vector<VectorCandidate> heap;
    // The extra slot is for the row pushed before the worst is popped. Bounding by the row count
    // keeps a huge budget from reserving needless memory.
    heap.reserve(static_cast<size_t>(std::min(round.budget, rows) + 1));
    v6::DecodedPage page;
    // One score per row of the page (within the page's share of the reservation): the rows of a
    // page are scored together, as runs of admitted rows, by the batch form of the exact score.
    std::vector<double> scores;
    std::vector<uint8_t> admitted;
    const ann::Metric metric = static_cast<ann::Metric>(footer.metric);
    uint64_t scanned = 0;
    for (const auto& ref : footer.pages) {
        // Checked before each page, so a long scan can stop between pages.
        KORVEL_TRY(ctx.check());
        const std::string raw = KORVEL_TRY(fetch_block(*seg.source, ref.block, v6::kPageLabel));
        KORVEL_TRY(v6::decode_page_into(raw, ref, footer.dimension, page));
        const size_t n = page.size();
        scores.resize(n);
        // Without a filter set each row stays admitted.
        admitted.assign(n, 1);
        if (filter.set) {
            for (size_t i = 0; i < n; ++i) admitted[i] = filter.set->contains(page.ordinal(i)) ? 1 : 0;
        }
        for (size_t i = 0; i < n;) {
            if (!admitted[i]) {
                ++i;
                continue;
            }
            // Extends the run to the next excluded row. Flags 1, 1, 0, 1 give the runs [0, 2) and
            // [3, 4). Scores land at their row's own index, and slots of excluded rows may hold
            // values of an earlier page, which the loop below skips.
            size_t end = i + 1;
            while (end < n && admitted[end]) ++end;
            ann::space::exact_scores(metric, page.values.data() + i * page.dimension, page.dimension, end - i,
                                     query, scores.data() + i);
            i = end;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!admitted[i]) continue;
            // Counted before the heap can turn the row away. A count above the number of
            // candidates therefore tells the caller that the budget cut off matching rows.
            out.matched = saturating_inc(out.matched);
            // The score rounded once to f32, as every exact score of a delta row.
            const VectorCandidate candidate{true, page.lsns[i], page.fingerprints[i], page.node_ids[i],
                                            static_cast<float>(scores[i])};
            // A full heap keeps its rows against one no better than its worst.
            if (heap.size() == round.budget && !candidate_better(candidate, heap.front(), higher_better)) continue;
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end(), worse_on_top);
            if (heap.size() > round.budget) {
                std::pop_heap(heap.begin(), heap.end(), worse_on_top);
                heap.pop_back();
            }
        }
        ++scanned;
    }
    // Sorting a heap orders it ascending by its comparator, which here means best first.
    std::sort_heap(heap.begin(), heap.end(), worse_on_top);
    // evaluate_vg6_filters skips a property without a directory entry and does not count it. The
    // comparison turns such a skip into an error, because the candidates would include rows the
    // filter should exclude.
    if (filter.applied != round.canonical.size() || scanned != footer.pages.size())
        return err(StorageError::invariant("Search-LSM VG6 did not exhaust pages/apply every native filter"));
    out.candidates = std::move(heap);
    return out;
}

StorageResult<SegmentRoundResult> v5_round(const v5::Segment& base, const VectorRound& round,
                                           const SearchWorkspacePool& pool, const ReadContext& ctx) {
    const uint64_t leaves = base.footer.pages.size();
    // The breadth is derived from budget, ef and the number of leaf pages, so a caller can widen a
    // repeated round by raising ef.
    const v5::SearchParams params = v5::params_for_ef(round.budget, round.ef, leaves);
    const v5::SearchResult found = KORVEL_TRY(v5::search(base, round.query, params, round.filters, pool, ctx));
    if (found.applied_filters != round.filters.size())
        return err(StorageError::invariant("Search-LSM V5 base did not apply every native filter"));
    SegmentRoundResult out;
    out.candidates.reserve(found.hits.size());
    // The base supplies no version data, hence the zeros. The false flag tells the merge not to
    // compare them.
    for (const auto& hit : found.hits) out.candidates.push_back({false, 0, 0, hit.id, hit.score});
    out.matched = found.eligible_rows;
    // Having read as many pages as there are leaves is what counts as full coverage here.
    out.exhausted = found.pages_read >= leaves;
    return out;
}

}  // namespace

bool candidate_better(const VectorCandidate& a, const VectorCandidate& b, bool higher_better) {
    // Integer keys give each bit pattern a fixed place, so even NaN and the two zeros compare
    // consistently. Plain float comparison would break the strict ordering that heaps and sorts
    // need.
    const int32_t ka = ann::search::total_order_key(a.score), kb = ann::search::total_order_key(b.score);
    if (ka != kb) return higher_better ? ka > kb : ka < kb;
    return a.node_id < b.node_id;
}

// Example: a budget of 100 charges 48 * 101 = 4848 for the heap. With a largest page of 18400 and
// a filter phase of 3240, the total is 4848 + 18400 + 3240 + 65536 = 92024.
uint64_t vg6_round_workspace_bytes(const v6::OpenedVg6Segment& segment, std::span<const CanonicalFilter> filters,
                                   uint64_t budget) {
    const uint64_t heap = saturating_mul(kCandidateBytes, saturating_inc(budget));
    const uint64_t rows = segment.footer.binding.segment.live_payload_count;
    return saturating_add(saturating_add(saturating_add(heap, largest_page_bytes(segment.footer)),
                                         filter_phase_bytes(segment.footer, filters, rows)),
                          kRoundSlack);
}

// Values of one property are alternatives and are united, while separate properties must all hold
// and are intersected. For color in {red, blue} and size in {1}, the set is (red or blue) and 1.
// With no property applied the set stays empty as an optional, which means no restriction.
StorageResult<Vg6FilterResult> evaluate_vg6_filters(const v6::OpenedVg6Segment& segment,
                                                    std::span<const CanonicalFilter> filters) {
    Vg6FilterResult out;
    const uint64_t rows = segment.footer.binding.segment.live_payload_count;
    for (const CanonicalFilter& filter : filters) {
        const search_delta::FilterPropertyRef* entry = find_property(segment.footer, filter.property);
        if (entry == nullptr) continue;
        // The entry is checked against the row count before its blocks and cardinalities are used.
        KORVEL_TRY(v6::validate_filter_directory(*entry, rows));
        // Starting from an empty set matters when no requested value is present: the property then
        // admits no row, which differs from having no set at all.
        FilterSet property = FilterSet::sparse({});
        // Positions ascend with the values, each found value once.
        for (const size_t i : text_v4::match_filter_values(entry->values, filter.values)) {
            const auto& v = entry->values[i];
            const std::string raw = KORVEL_TRY(fetch_block(*segment.source, v.block, v6::kPostingLabel));
            auto posting = KORVEL_TRY(
                v6::decode_filter_posting(raw, v.cardinality, v.posting == FilterPostingKind::Dense, rows));
            FilterSet set = posting.kind == FilterPostingKind::Dense ? FilterSet::dense(std::move(posting.bitmap))
                                                                     : FilterSet::sparse(std::move(posting.ordinals));
            property = KORVEL_TRY(FilterSet::unite(std::move(property), std::move(set), rows));
        }
        if (out.set) {
            out.set = KORVEL_TRY(FilterSet::intersect(std::move(*out.set), std::move(property), rows));
        } else {
            out.set = std::move(property);
        }
        ++out.applied;
    }
    return out;
}

// The delta pointer is tested first, and a segment with neither pointer set is reported as an
// error.
StorageResult<SegmentRoundResult> vector_round(const VectorRound& round, const SearchWorkspacePool& pool,
                                               const ReadContext& ctx) {
    if (round.segment->delta) return vg6_round(*round.segment->delta, round, pool, ctx);
    if (round.segment->base) return v5_round(*round.segment->base, round, pool, ctx);
    return err(StorageError::invariant("vector segment round has no opened segment"));
}

}  // namespace korvel::search_lsm_read
