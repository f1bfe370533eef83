#include "storage/sst/text/v4/block_max_search.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <functional>
#include <map>

#include "core/saturating.h"
#include "storage/sst/text/top_k.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {

// Where a released cursor's next block can first hold a document, or none when it has no
// block left (or its seek target is the last ordinal).
std::optional<uint64_t> next_block_start(const TextV4TermCursor& c) {
    if (c.next_block >= c.blocks.size()) return std::nullopt;
    const uint64_t first = c.blocks[c.next_block].first_ordinal;
    if (!c.seek_pending || c.seek_target < first) return first;
    if (c.seek_target == UINT64_MAX) return std::nullopt;
    return c.seek_target + 1;
}

// Moves cursor `index` to its first posting at or after `target`, skipping unread the blocks
// that end before it; false when the term has no such posting.
// A load raises `peak` to the live structures' model plus the fetch's transient bytes.
StorageResult<bool> advance_to(std::vector<TextV4TermCursor>& cursors, size_t index, uint64_t target,
                               const TextV4SegmentReader& reader, TextV4ExactSearchStats& stats, uint64_t& peak,
                               const std::function<uint64_t()>& model) {
    TextV4TermCursor& c = cursors[index];
    if (c.has_posting()) {
        if (c.current().ordinal >= target) return true;
        if (c.postings.back().ordinal >= target) {
            auto at = std::lower_bound(c.postings.begin() + static_cast<ptrdiff_t>(c.position), c.postings.end(), target,
                                       [](const CursorPosting& p, uint64_t t) { return p.ordinal < t; });
            c.position = static_cast<size_t>(at - c.postings.begin());
            return true;
        }
    }
    c.clear_postings();
    while (c.next_block < c.blocks.size() && c.blocks[c.next_block].last_ordinal < target) {
        ++c.next_block;
        stats.skipped_blocks = saturating_inc(stats.skipped_blocks);
    }
    if (c.next_block >= c.blocks.size()) return false;
    // The block ends at or after the target, so a posting of it is past target - 1.
    c.seek_pending = target > 0;
    c.seek_target = target > 0 ? target - 1 : 0;
    const size_t one[] = {index};
    const uint64_t fetch_peak =
        KORVEL_TRY(fetch_posting_blocks(cursors, one, reader, stats.decoded_postings, stats.fetched_blocks));
    if (!c.has_posting()) return err(invariant("text v4 block-max loaded an empty posting block"));
    peak = std::max(peak, saturating_add(model(), fetch_peak));
    return true;
}

// A query with phrase groups matches only documents that hold every group token: the rarest
// token leads, the others are moved to its documents (skipping blocks unread), and only then
// are the other terms' postings read at the same document. Documents are offered in order with
// the same sums as the document-ordered merge, so the answer is the exhaustive search's.
StorageResult<void> conjunctive_search(std::vector<TextV4TermCursor>& cursors, const TextV4Query& query,
                                       const TextV4SegmentReader& reader, const FilterSet& filter, double avgdl,
                                       const ReadContext& ctx, OrdinalTopK& top, TextV4ExactSearchStats& stats,
                                       uint64_t& peak, const std::function<uint64_t()>& model) {
    std::vector<bool> is_required(cursors.size(), false);
    std::vector<size_t> required;
    for (size_t i = 0; i < cursors.size(); ++i) {
        for (const auto& g : query.groups)
            is_required[i] = is_required[i] || std::find(g.begin(), g.end(), cursors[i].term) != g.end();
        if (is_required[i]) required.push_back(i);
    }
    if (required.empty()) return err(invariant("text v4 phrase search has no group token"));
    auto postings_of = [&](size_t i) {
        uint64_t n = 0;
        for (const auto& b : cursors[i].blocks) n = saturating_add(n, b.posting_count);
        return n;
    };
    std::stable_sort(required.begin(), required.end(), [&](size_t a, size_t b) { return postings_of(a) < postings_of(b); });

    uint64_t target = 0;
    uint64_t pops = 0;
    for (;;) {
        // Leapfrog: each required cursor in turn moves to the target; one past it moves the
        // target, until all stand on one document.
        size_t agreed = 0;
        for (size_t at = 0; agreed < required.size(); at = (at + 1) % required.size()) {
            const size_t i = required[at];
            if (!KORVEL_TRY(advance_to(cursors, i, target, reader, stats, peak, model))) return {};
            const uint64_t ordinal = cursors[i].current().ordinal;
            if (ordinal == target) {
                ++agreed;
            } else {
                target = ordinal;
                agreed = 1;
            }
        }
        pops = saturating_inc(pops);
        if (pops % kDeadlineEveryPops == 0) KORVEL_TRY(ctx.check());
        if (filter.contains(target) && phrase_matches(target, query.groups, cursors)) {
            // Summed in cursor order, as the document-ordered merge sums.
            double score = 0.0;
            for (size_t i = 0; i < cursors.size(); ++i) {
                if (!is_required[i] && !KORVEL_TRY(advance_to(cursors, i, target, reader, stats, peak, model))) continue;
                if (cursors[i].current().ordinal == target) score += current_posting_score(cursors[i], avgdl);
            }
            if (text::bm25_eligible(score)) top.offer({target, score});
        }
        if (target == UINT64_MAX) return {};
        ++target;
    }
}

// `sum` + `add`, rounded up one step so that float sums of bounds never fall below exact ones.
double add_rounded_up(double sum, double add) {
    const double out = sum + add;
    return out == 0.0 ? std::bit_cast<double>(uint64_t{1}) : std::bit_cast<double>(std::bit_cast<uint64_t>(out) + 1);
}

// The bound of the block of cursor `c` that may hold document `d`: 0 when no block of it can.
double bound_at(const TextV4TermCursor& c, uint64_t d) {
    if (c.has_posting()) {
        if (c.current().ordinal > d) return 0.0;
        if (c.postings.back().ordinal >= d) return c.bounds[c.next_block - 1];
    }
    auto j = std::lower_bound(c.blocks.begin() + static_cast<ptrdiff_t>(c.next_block), c.blocks.end(), d,
                              [](const TextV4PostingBlockMeta& b, uint64_t t) { return b.last_ordinal < t; });
    if (j == c.blocks.end() || j->first_ordinal > d) return 0.0;
    return c.bounds[static_cast<size_t>(j - c.blocks.begin())];
}

// Plain terms without phrases, once the top k is full: the terms whose largest bounds together
// cannot reach the k-th best score (the non-essential ones) no longer lead; only documents of
// the other terms are candidates, and a non-essential term's block is read only when the
// candidate's score so far and the bounds of the blocks that may hold it could still beat that
// score. Candidates that pass are scored over every cursor on them in cursor order, as the
// document-ordered merge scores, so the answer is the exhaustive search's.
StorageResult<void> max_score_search(std::vector<TextV4TermCursor>& cursors, const TextV4SegmentReader& reader,
                                     const FilterSet& filter, double avgdl, const ReadContext& ctx, OrdinalTopK& top,
                                     TextV4ExactSearchStats& stats, uint64_t& peak,
                                     const std::function<uint64_t()>& model) {
    const size_t n = cursors.size();
    std::vector<double> largest(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (cursors[i].bounds.size() != cursors[i].blocks.size())
            return err(invariant("text v4 block-max cursor lost an authenticated upper bound"));
        for (double b : cursors[i].bounds) largest[i] = std::max(largest[i], b);
    }
    // Cursor indexes by largest bound ascending: the first `lagging` do not lead.
    std::vector<size_t> by_bound(n);
    for (size_t i = 0; i < n; ++i) by_bound[i] = i;
    std::stable_sort(by_bound.begin(), by_bound.end(), [&](size_t a, size_t b) { return largest[a] < largest[b]; });
    std::vector<bool> leads(n, true);
    size_t lagging = 0;
    double lagging_bound = 0.0;  // the rounded-up sum of the lagging cursors' largest bounds
    uint64_t last_threshold = 0;
    bool partitioned = false;

    auto load_next = [&](size_t i) -> StorageResult<void> {
        const size_t one[] = {i};
        const uint64_t fetch_peak =
            KORVEL_TRY(fetch_posting_blocks(cursors, one, reader, stats.decoded_postings, stats.fetched_blocks));
        peak = std::max(peak, saturating_add(model(), fetch_peak));
        return {};
    };
    {
        const std::vector<size_t> all = identity_order(n);
        const uint64_t fetch_peak =
            KORVEL_TRY(fetch_posting_blocks(cursors, all, reader, stats.decoded_postings, stats.fetched_blocks));
        peak = std::max(peak, saturating_add(model(), fetch_peak));
    }
    uint64_t pops = 0;
    for (;;) {
        if (top.full() && (!partitioned || std::bit_cast<uint64_t>(top.threshold()) != last_threshold)) {
            partitioned = true;
            const double threshold = top.threshold();
            last_threshold = std::bit_cast<uint64_t>(threshold);
            while (lagging < n && std::isfinite(threshold) &&
                   add_rounded_up(lagging_bound, largest[by_bound[lagging]]) < threshold) {
                lagging_bound = add_rounded_up(lagging_bound, largest[by_bound[lagging]]);
                leads[by_bound[lagging]] = false;
                ++lagging;
            }
        }
        // The next candidate: the smallest current document of the leading cursors.
        std::optional<uint64_t> next;
        for (size_t i = 0; i < n; ++i) {
            if (leads[i] && cursors[i].has_posting()) {
                const uint64_t o = cursors[i].current().ordinal;
                next = next ? std::min(*next, o) : o;
            }
        }
        if (!next) return {};
        const uint64_t d = *next;
        pops = saturating_inc(pops);
        if (pops % kDeadlineEveryPops == 0) KORVEL_TRY(ctx.check());

        if (filter.contains(d)) {
            bool keep = true;
            if (lagging > 0) {
                // What the leading cursors give, then the most the lagging ones could add.
                double upper = 0.0;
                for (size_t i = 0; i < n; ++i) {
                    if (leads[i] && cursors[i].has_posting() && cursors[i].current().ordinal == d)
                        upper += current_posting_score(cursors[i], avgdl);
                }
                for (size_t j = 0; j < lagging; ++j) upper = add_rounded_up(upper, bound_at(cursors[by_bound[j]], d));
                // A margin far above the rounding of a sum in another order.
                keep = !(upper * (1.0 + 1e-9) < top.threshold());
            }
            if (keep) {
                double score = 0.0;
                for (size_t i = 0; i < n; ++i) {
                    TextV4TermCursor& c = cursors[i];
                    if (!leads[i]) {
                        if (bound_at(c, d) == 0.0 && !(c.has_posting() && c.current().ordinal == d)) continue;
                        if (!KORVEL_TRY(advance_to(cursors, i, d, reader, stats, peak, model))) continue;
                    }
                    if (c.has_posting() && c.current().ordinal == d) score += current_posting_score(c, avgdl);
                }
                if (text::bm25_eligible(score)) top.offer({d, score});
            }
        }
        for (size_t i = 0; i < n; ++i) {
            TextV4TermCursor& c = cursors[i];
            if (!leads[i] || !c.has_posting() || c.current().ordinal != d) continue;
            ++c.position;
            if (!c.has_posting()) {
                c.clear_postings();
                KORVEL_TRY(load_next(i));
            }
        }
    }
}

StorageResult<BlockMaxResult> exhaustive(const TextV4SegmentReader& reader, const TextV4Query& query,
                                         const text::GlobalBm25Stats& stats,
                                         std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                         const SearchWorkspacePool& pool, const ReadContext& ctx, BlockMaxPath path) {
    TextV4ExactResult r = KORVEL_TRY(exact_search(reader, query, stats, predicates, k, pool, ctx));
    return BlockMaxResult{std::move(r.hits), r.stats, path};
}

}  // namespace

bool statistics_are_authoritative(const TextV4SegmentReader& reader, const text::GlobalBm25Stats& stats) {
    const TextV4Footer& footer = reader.footer();
    const SearchSegmentRef& ref = footer.binding.segment;
    const SearchSegmentStats& s = ref.stats;
    if (s.kind != SearchSegmentStats::Kind::Text || s.doc_count.kind != SearchStatValue::Kind::Absolute ||
        s.total_len.kind != SearchStatValue::Kind::Absolute || s.term_df_violation_count != 0) {
        return false;
    }
    if (ref.role != SearchSegmentRole::Base || ref.suppress_count != 0 || ref.mutation_count != ref.live_payload_count) {
        return false;
    }
    const uint64_t n = stats.doc_count, t = stats.total_len;
    return n == s.doc_count.absolute && n == ref.mutation_count && n == reader.document_count() &&
           t == s.total_len.absolute && footer.base_doc_count >= 0 && footer.base_total_len >= 0 &&
           static_cast<uint64_t>(footer.base_doc_count) == n && static_cast<uint64_t>(footer.base_total_len) == t;
}

namespace {

// The pruned search of one segment under `stats`; `operation` names its reservation and
// `search` its reservation check.
StorageResult<BlockMaxResult> pruned_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                            const text::GlobalBm25Stats& stats,
                                            std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                            const SearchWorkspacePool& pool, const ReadContext& ctx,
                                            const char* operation, std::string_view search) {
    BlockMaxResult result;
    const uint64_t n = stats.doc_count;
    const bool scoring = !query.terms.empty() || !query.groups.empty();
    if (k == 0 || n == 0 || reader.document_count() == 0 || (!scoring && query.prefixes.empty())) return result;
    KORVEL_TRY(stats.validate());

    auto planned = KORVEL_TRY(segment_terms(reader, query));
    if (!planned) return result;
    const std::vector<std::string>& query_terms = planned->terms;
    auto& term_map = planned->found;
    const uint64_t kk = std::min(k, reader.document_count());

    const uint64_t reservation =
        estimate_plan_workspace_bytes(term_map, predicates, reader.footer().filter_directory, kk);
    const double avgdl = text::bm25_avgdl(stats.doc_count, stats.total_len);
    const text::IdfCache idf = KORVEL_TRY(text::bm25_idf_cache(stats, query_terms));

    std::vector<TextV4TermCursor> cursors;
    cursors.reserve(term_map.size());
    bool unsafe = false;
    for (auto& [term, entry] : term_map) {
        std::vector<text::BlockBoundInput> inputs;
        inputs.reserve(entry.blocks.size());
        for (const auto& b : entry.blocks) inputs.push_back({b.max_tf, b.min_len});
        TextV4TermCursor c;
        c.bounds = KORVEL_TRY(text::block_max_upper_bounds(term, inputs, idf, avgdl, unsafe));
        c.term = term;
        c.blocks = std::move(entry.blocks);
        c.idf = idf.at(term);
        cursors.push_back(std::move(c));
    }
    std::vector<std::vector<double>> tables;
    tables.reserve(cursors.size());
    for (const auto& c : cursors) tables.push_back(c.bounds);
    const std::optional<double> bound_sum = text::sum_max_upper_bounds(tables);
    tables = {};
    if (unsafe || !bound_sum || !std::isfinite(*bound_sum)) {
        return exhaustive(reader, query, stats, predicates, k, pool, ctx, BlockMaxPath::UnsafeBlockBound);
    }
    term_map.clear();

    SearchWorkspaceLease lease = KORVEL_TRY(pool.acquire(operation, reservation, ctx));
    result.stats.reserved_bytes = reservation;
    QueryFilterLoad filter = KORVEL_TRY(load_query_filter(predicates, reader, ctx));
    result.stats.applied_predicates = filter.applied;
    uint64_t peak = std::max(filter.peak, filter.set.modeled_bytes());

    CursorHeap heap;
    heap.reserve(cursors.size());
    std::vector<size_t> matched, batch;
    matched.reserve(cursors.size());
    batch.reserve(cursors.size());
    OrdinalTopK top(kk);
    auto model = [&] {
        return estimate_query_workspace_bytes(cursors, filter.set, heap.capacity(), matched.capacity(),
                                              saturating_add(kk, 1));
    };
    peak = std::max(peak, model());

    if (!query.groups.empty()) {
        KORVEL_TRY(conjunctive_search(cursors, query, reader, filter.set, avgdl, ctx, top, result.stats, peak, model));
    } else if (cursors.size() > 1) {
        KORVEL_TRY(max_score_search(cursors, reader, filter.set, avgdl, ctx, top, result.stats, peak, model));
    } else {
        uint64_t& decoded = result.stats.decoded_postings;
        uint64_t& fetched = result.stats.fetched_blocks;
        // Whether blocks were loaded or consumed, or a window skipped, since the last skip attempt.
        bool moved = true;
        uint64_t last_threshold = 0;
        uint64_t pops = 0;
        for (;;) {
            while (top.full()) {
                const double threshold = top.threshold();
                if (!moved && std::bit_cast<uint64_t>(threshold) == last_threshold) break;
                last_threshold = std::bit_cast<uint64_t>(threshold);
                moved = false;
                result.stats.windows = saturating_inc(result.stats.windows);
                if (!KORVEL_TRY(BlockMaxCursor::next_window(cursors, threshold, top.size(), result.stats.skipped_blocks))) {
                    break;
                }
                build_cursor_heap(cursors, heap);
                moved = true;
            }

            for (;;) {
                std::optional<uint64_t> m;
                bool blocks_left = false;
                for (const auto& c : cursors) {
                    if (c.has_posting()) continue;
                    blocks_left = blocks_left || c.next_block < c.blocks.size();
                    if (auto s = next_block_start(c)) m = m ? std::min(*m, *s) : *s;
                }
                if (!heap.empty() && (!m || heap.top().first < *m)) break;
                if (!m) {
                    if (blocks_left) return err(invariant("text v4 block-max planner lost its next posting block"));
                    break;
                }
                batch.clear();
                for (size_t i = 0; i < cursors.size(); ++i) {
                    if (!cursors[i].has_posting() && next_block_start(cursors[i]) == m) batch.push_back(i);
                }
                const uint64_t fetch_peak = KORVEL_TRY(fetch_posting_blocks(cursors, batch, reader, decoded, fetched));
                for (size_t i : batch) {
                    if (!cursors[i].has_posting()) return err(invariant("text v4 block-max loaded an empty posting block"));
                    heap.push({cursors[i].current().ordinal, i});
                }
                moved = true;
                const uint64_t now = model();
                peak = std::max(peak, saturating_add(saturating_add(now, fetch_peak), saturating_mul(8, batch.size())));
            }
            if (heap.empty()) break;

            pops = saturating_inc(pops);
            if (pops % kDeadlineEveryPops == 0) KORVEL_TRY(ctx.check());
            take_next_document(heap, cursors, filter.set, query.groups, avgdl, matched, top);
            for (size_t i : matched) {
                TextV4TermCursor& c = cursors[i];
                ++c.position;
                if (c.has_posting()) {
                    heap.push({c.current().ordinal, i});
                } else {
                    c.postings = {};
                    c.positions = {};
                    c.position = 0;
                    moved = true;
                }
            }
        }

    }

    cursors = {};
    filter = {};
    result.hits = KORVEL_TRY(resolve_hits(reader, top.take(), peak, reservation, search));
    result.stats.peak_bytes = peak;
    return result;
}

}  // namespace

StorageResult<BlockMaxResult> block_max_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                               const text::GlobalBm25Stats& stats,
                                               std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                               const SearchWorkspacePool& pool, const ReadContext& ctx) {
    if (!statistics_are_authoritative(reader, stats)) {
        return exhaustive(reader, query, stats, predicates, k, pool, ctx, BlockMaxPath::NonAuthoritativeBase);
    }
    return pruned_search(reader, query, stats, predicates, k, pool, ctx, "text v4 base block-max search",
                         "block-max search");
}

StorageResult<BlockMaxResult> segment_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                             const text::GlobalBm25Stats& stats,
                                             std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                             const SearchWorkspacePool& pool, const ReadContext& ctx) {
    return pruned_search(reader, query, stats, predicates, k, pool, ctx, "text v4 exact search", "exact search");
}

}  // namespace korvel::text_v4
