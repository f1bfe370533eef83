/*
 * Works from terms to documents in four stages: the query is resolved against the segment's
 * dictionary, a workspace lease is sized from the entries found, a heap of term cursors is drained
 * in ordinal order into a bounded top k, and the surviving ordinals are turned into document
 * records. The stages share one running `peak`, raised wherever large structures coexist and
 * compared with the reservation at the very end. A cursor is named by its index in `cursors`,
 * which the heap, `current` and `refill` all hold, so that vector must not be reordered during the
 * merge.
 */
#include "storage/sst/text/v4/exact_search.h"

#include <algorithm>
#include <map>

#include "core/saturating.h"
#include "storage/sst/text/top_k.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {

// What the cursors themselves hold: metadata, terms, bounds, decoded postings and positions.
uint64_t cursor_bytes(std::span<const TextV4TermCursor> cursors) {
    // The empty filter set and zero capacities leave the cursors' share alone; callers add the
    // filter, heap and scratch shares themselves.
    return estimate_query_workspace_bytes(cursors, FilterSet{}, 0, 0, 0);
}

}  // namespace

std::set<std::string, std::less<>> collect_query_terms(const TextV4Query& query) {
    std::set<std::string, std::less<>> out(query.terms.begin(), query.terms.end());
    for (const auto& g : query.groups) out.insert(g.begin(), g.end());
    return out;
}

std::vector<size_t> identity_order(size_t n) {
    std::vector<size_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

void sort_ordinal_hits(std::vector<OrdinalHit>& hits) {
    // Up to 20 hits are sorted by insertion, shifting hits right until `h` no longer goes before
    // its left neighbour. Distinct ordinals break score ties, so both paths give the same order.
    if (hits.size() < 21) {
        for (size_t i = 1; i < hits.size(); ++i) {
            const OrdinalHit h = hits[i];
            size_t j = i;
            for (; j > 0 && ordinal_hit_before(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
            hits[j] = h;
        }
        return;
    }
    std::sort(hits.begin(), hits.end(), ordinal_hit_before);
}

StorageResult<TextV4ExactResult> exact_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                              const text::GlobalBm25Stats& stats,
                                              std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                              const SearchWorkspacePool& pool, const ReadContext& ctx) {
    TextV4ExactResult result;
    const uint64_t docs = reader.document_count();
    // These cases return an empty result before the statistics are validated, so bad statistics go
    // unreported here.
    if (k == 0 || (query.terms.empty() && query.groups.empty() && query.prefixes.empty()) || docs == 0) return result;
    KORVEL_TRY(stats.validate());

    auto planned = KORVEL_TRY(segment_terms(reader, query));
    if (!planned) return result;
    std::vector<std::string>& query_terms = planned->terms;
    auto& term_map = planned->found;

    // Capping at the document count keeps a huge k from inflating the lease: k = 1000000 on a
    // segment of 50 documents reserves for 50 hits.
    const uint64_t kk = std::min(docs, k);
    // The estimate reads the directory entries, so it must come before their block lists are moved
    // into the cursors.
    const uint64_t reservation =
        estimate_plan_workspace_bytes(term_map, predicates, reader.footer().filter_directory, kk);
    SearchWorkspaceLease lease = KORVEL_TRY(pool.acquire("text v4 exact search", reservation, ctx));
    result.stats.reserved_bytes = reservation;

    QueryFilterLoad filter = KORVEL_TRY(load_query_filter(predicates, reader, ctx));
    result.stats.applied_predicates = filter.applied;
    const uint64_t filter_bytes = filter.set.modeled_bytes();
    uint64_t peak = std::max(filter.peak, filter_bytes);

    const double avgdl = text::bm25_avgdl(stats.doc_count, stats.total_len);
    text::IdfCache idf = KORVEL_TRY(text::bm25_idf_cache(stats, query_terms));

    std::vector<TextV4TermCursor> cursors;
    cursors.reserve(term_map.size());
    // Cursors follow the map's term order. Moving the block lists empties the entries, so
    // `term_map` is of no use for planning after this loop.
    for (auto& [term, entry] : term_map) {
        auto it = idf.find(term);
        if (it == idf.end()) return err(invariant("text v4 IDF cache lost a term"));
        TextV4TermCursor c;
        c.term = term;
        c.blocks = std::move(entry.blocks);
        c.idf = it->second;
        cursors.push_back(std::move(c));
    }
    idf.clear();
    query_terms = {};

    uint64_t& decoded = result.stats.decoded_postings;
    uint64_t& fetched = result.stats.fetched_blocks;
    const std::vector<size_t> first = identity_order(cursors.size());
    // The returned peak is what the fetch itself held for a time, so it is added to the standing
    // bytes of cursors, filter and index list.
    const uint64_t first_peak = KORVEL_TRY(fetch_posting_blocks(cursors, first, reader, decoded, fetched));
    {
        uint64_t now = saturating_add(cursor_bytes(cursors), filter_bytes);
        now = saturating_add(now, saturating_mul(8, first.capacity()));
        peak = std::max(peak, saturating_add(now, first_peak));
    }

    CursorHeap heap;
    heap.reserve(cursors.size());
    // Heap entries are keyed by the ordinal of a cursor's current posting, so the first blocks
    // must be loaded by now.
    build_cursor_heap(cursors, heap);
    std::vector<size_t> current;
    current.reserve(cursors.size());
    OrdinalTopK top(kk);
    peak = std::max(peak, estimate_query_workspace_bytes(cursors, filter.set, heap.capacity(), current.capacity(),
                                                         saturating_add(kk, 1)));

    std::vector<size_t> refill;
    refill.reserve(cursors.size());
    uint64_t pops = 0;
    while (!heap.empty()) {
        // Counts one per document taken, however many cursors stand on it; the first context check
        // falls on the 1024th.
        pops = saturating_inc(pops);
        if (pops % kDeadlineEveryPops == 0) KORVEL_TRY(ctx.check());
        take_next_document(heap, cursors, filter.set, query.groups, avgdl, current, top);

        refill.clear();
        // `current` names the cursors that stood on the document just taken. Each steps one
        // posting; those at the end of their loaded postings go to `refill`.
        for (size_t i : current) {
            TextV4TermCursor& c = cursors[i];
            ++c.position;
            if (c.has_posting()) heap.push({c.current().ordinal, i});
            else refill.push_back(i);
        }
        // Refilling must finish before the next document is taken: a cursor left out of the heap
        // could hold the next lowest ordinal, and that document would then be scored without its
        // term.
        if (!refill.empty()) {
            std::sort(refill.begin(), refill.end());
            const uint64_t fetch_peak = KORVEL_TRY(fetch_posting_blocks(cursors, refill, reader, decoded, fetched));
            // A cursor that is still without a posting is exhausted and stays out, so the heap
            // drains and the loop ends.
            for (size_t i : refill)
                if (cursors[i].has_posting()) heap.push({cursors[i].current().ordinal, i});
            uint64_t now = saturating_add(cursor_bytes(cursors), filter_bytes);
            // A heap entry and a kept hit are modeled at 16 bytes each, an index at 8.
            now = saturating_add(now, saturating_mul(16, heap.capacity()));
            now = saturating_add(now, saturating_mul(16, saturating_add(kk, 1)));
            now = saturating_add(now, saturating_mul(8, current.capacity()));
            now = saturating_add(now, saturating_mul(8, refill.capacity()));
            peak = std::max(peak, saturating_add(now, fetch_peak));
        }
    }

    // Cursors and filter are dropped before the records are read, which is why the next step
    // weighs the hits alone against `peak`.
    cursors = {};
    filter = {};
    result.hits = KORVEL_TRY(resolve_hits(reader, top.take(), peak, reservation, "exact search"));
    result.stats.peak_bytes = peak;
    return result;
}

StorageResult<std::optional<SegmentTerms>> segment_terms(const TextV4SegmentReader& reader, const TextV4Query& query) {
    using Out = std::optional<SegmentTerms>;
    const auto collected = collect_query_terms(query);
    SegmentTerms out;
    out.terms.assign(collected.begin(), collected.end());
    for (const std::string& prefix : query.prefixes) {
        auto expansion = KORVEL_TRY(expand_prefix(reader, prefix));
        out.terms.insert(out.terms.end(), expansion.begin(), expansion.end());
    }
    // Expansions were appended behind the sorted terms and may repeat them: "cat" as a plain term
    // and again under the prefix "ca" is looked up once.
    std::sort(out.terms.begin(), out.terms.end());
    out.terms.erase(std::unique(out.terms.begin(), out.terms.end()), out.terms.end());
    for (const std::string& t : out.terms) {
        auto entry = KORVEL_TRY(lookup_term(reader, t));
        if (entry) out.found.emplace(t, std::move(*entry));
    }
    if (out.found.empty()) return Out();
    // A missing group token rules out the whole segment, while a missing plain term is merely left
    // out of `found`.
    for (const auto& g : query.groups) {
        for (const std::string& token : g)
            if (!out.found.contains(token)) return Out();
    }
    return Out(std::move(out));
}

StorageResult<std::vector<TextV4ExactHit>> resolve_hits(const TextV4SegmentReader& reader, std::vector<OrdinalHit> hits,
                                                        uint64_t& peak, uint64_t reservation, std::string_view search) {
    sort_ordinal_hits(hits);
    peak = std::max(peak, saturating_mul(320, hits.size()));
    std::vector<uint64_t> ordinals;
    ordinals.reserve(hits.size());
    // Ordinals are requested best first, because records are paired with hits by index below.
    for (const auto& h : hits) ordinals.push_back(h.first);
    const std::vector<TextV4DocumentInfo> records = KORVEL_TRY(fetch_document_records(reader, ordinals));
    // A peak equal to the reservation passes. Ten hits count as 3200 bytes here.
    if (peak > reservation) {
        return err(invariant("text v4 " + std::string(search) + " used " + std::to_string(peak) +
                             " modeled bytes above its " + std::to_string(reservation) + "-byte reservation"));
    }
    std::vector<TextV4ExactHit> out;
    out.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i)
        out.push_back({records[i].node_id, records[i].lsn, records[i].fingerprint, hits[i].second});
    return out;
}

}  // namespace korvel::text_v4
