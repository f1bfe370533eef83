#include "storage/sst/text/v4/block_max_search.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <map>
#include <queue>

#include "core/saturating.h"
#include "storage/sst/text/top_k.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {

using OrdinalHit = std::pair<uint64_t, double>;

// The root of a queue under this order is its worst hit: lowest score, then larger ordinal.
struct WorstOnTop {
    bool operator()(const OrdinalHit& a, const OrdinalHit& b) const {
        const int64_t ka = text::score_order_key(a.second), kb = text::score_order_key(b.second);
        return ka != kb ? ka > kb : a.first < b.first;
    }
};

// Where a released cursor's next block can first hold a document, or none when it has no
// block left (or its seek target is the last ordinal).
std::optional<uint64_t> next_block_start(const TextV4TermCursor& c) {
    if (c.next_block >= c.blocks.size()) return std::nullopt;
    const uint64_t first = c.blocks[c.next_block].first_ordinal;
    if (!c.seek_pending || c.seek_target < first) return first;
    if (c.seek_target == UINT64_MAX) return std::nullopt;
    return c.seek_target + 1;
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

StorageResult<BlockMaxResult> block_max_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                               const text::GlobalBm25Stats& stats,
                                               std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                               const SearchWorkspacePool& pool, const ReadContext& ctx) {
    if (!statistics_are_authoritative(reader, stats)) {
        return exhaustive(reader, query, stats, predicates, k, pool, ctx, BlockMaxPath::NonAuthoritativeBase);
    }
    BlockMaxResult result;
    const uint64_t n = stats.doc_count;
    const bool scoring = !query.terms.empty() || !query.groups.empty();
    if (k == 0 || n == 0 || (!scoring && query.prefixes.empty())) return result;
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

    SearchWorkspaceLease lease = KORVEL_TRY(pool.acquire("text v4 base block-max search", reservation, ctx));
    result.stats.reserved_bytes = reservation;
    QueryFilterLoad filter = KORVEL_TRY(load_query_filter(predicates, reader, ctx));
    result.stats.applied_predicates = filter.applied;
    uint64_t peak = std::max(filter.peak, filter.set.modeled_bytes());

    CursorHeap heap;
    heap.reserve(cursors.size());
    std::vector<size_t> matched, batch;
    matched.reserve(cursors.size());
    batch.reserve(cursors.size());
    std::vector<OrdinalHit> top_storage;
    top_storage.reserve(static_cast<size_t>(kk) + 1);
    std::priority_queue<OrdinalHit, std::vector<OrdinalHit>, WorstOnTop> top(WorstOnTop{}, std::move(top_storage));
    auto model = [&] {
        return estimate_query_workspace_bytes(cursors, filter.set, heap.capacity(), matched.capacity(),
                                              saturating_add(kk, 1));
    };
    peak = std::max(peak, model());

    uint64_t& decoded = result.stats.decoded_postings;
    uint64_t& fetched = result.stats.fetched_blocks;
    // Whether blocks were loaded or consumed, or a window skipped, since the last skip attempt.
    bool moved = true;
    uint64_t last_threshold = 0;
    uint64_t pops = 0;
    for (;;) {
        while (top.size() == kk) {
            const double threshold = top.top().second;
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

        const auto [ordinal, first] = heap.pop();
        pops = saturating_inc(pops);
        if (pops % kDeadlineEveryPops == 0) KORVEL_TRY(ctx.check());
        matched.clear();
        matched.push_back(first);
        while (!heap.empty() && heap.top().first == ordinal) matched.push_back(heap.pop().second);

        if (filter.set.contains(ordinal) && phrase_matches(ordinal, query.groups, cursors)) {
            double score = 0.0;
            for (size_t i : matched) {
                const Posting& p = cursors[i].current();
                score += text::bm25_term_score(static_cast<uint32_t>(p.positions.size()), p.token_count,
                                               cursors[i].idf, avgdl);
            }
            if (text::bm25_eligible(score)) {
                top.push({ordinal, score});
                if (top.size() > kk) top.pop();
            }
        }
        for (size_t i : matched) {
            TextV4TermCursor& c = cursors[i];
            ++c.position;
            if (c.has_posting()) {
                heap.push({c.current().ordinal, i});
            } else {
                c.postings = {};
                c.position = 0;
                moved = true;
            }
        }
    }

    cursors = {};
    filter = {};
    std::vector<OrdinalHit> hits;
    hits.reserve(top.size());
    while (!top.empty()) {
        hits.push_back(top.top());
        top.pop();
    }
    result.hits = KORVEL_TRY(resolve_hits(reader, std::move(hits), peak, reservation, "block-max search"));
    result.stats.peak_bytes = peak;
    return result;
}

}  // namespace korvel::text_v4
