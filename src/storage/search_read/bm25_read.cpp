#include "storage/search_read/bm25_read.h"

#include <algorithm>
#include <memory>
#include <set>

#include "core/saturating.h"
#include "storage/search_lsm/search_env.h"
#include "storage/search_read/catalog.h"
#include "storage/search_read/search_objects.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/text/v4/block_max_search.h"
#include "storage/sst/text/v4/exact_search.h"
#include "storage/sst/text/v4/query_cursors.h"

namespace korvel::search_lsm_read {

namespace {

using Outcome = Bm25SearchOutcome;
using search_delta::SearchVersionRecord;
using search_delta::SearchVersionTable;
using text_v4::NativeFilterPredicate;
using text_v4::TextV4SegmentReader;

// Bytes of query term tables the workspace allows per distinct term.
constexpr uint64_t kTermBytes = 192;
// The client cache's entries that keep a pinned text segment object (a full-text kind).
constexpr uint32_t kTextSegmentCacheKind = 0;
// The cache's key charge, already counted by the cache itself.
constexpr uint64_t kKeyCharge = 192;
// The byte-range cache cell a segment object is read in: a query reads scattered posting blocks,
// dictionary blocks and version pages of a few KiB each, so a miss loads this much, not a whole
// cache page, and the cache holds more of what queries reuse.
constexpr uint64_t kSegmentCellBytes = 32 << 10;

struct OpenedTextSegment {
    const SearchSegmentRef* ref = nullptr;  // the state's copy
    std::shared_ptr<TextV4SegmentReader> reader;
    SearchVersionTable versions;
};

// What the metadata of one opened segment holds resident.
uint64_t resident_estimate(const OpenedTextSegment& s) {
    const text_v4::TextV4Footer& f = s.reader->footer();
    uint64_t r = 712;
    for (const auto& d : f.sparse_dictionary) {
        r = saturating_add(r, saturating_add(88, saturating_add(d.first_term.size(), d.last_term.size())));
    }
    for (const auto& p : f.filter_directory) {
        r = saturating_add(r, saturating_add(56, p.property.size()));
        for (const auto& v : p.values) r = saturating_add(r, saturating_add(80, v.value.bytes.size()));
    }
    r = saturating_add(r, saturating_mul(72, s.versions.directory().size()));
    return saturating_add(r, 144);
}

// What a kept segment holds beside its metadata: the dictionary blocks its reader may cache.
uint64_t kept_weight(const OpenedTextSegment& s) {
    uint64_t largest = 0;
    for (const auto& d : s.reader->footer().sparse_dictionary) largest = std::max<uint64_t>(largest, d.block.raw_len);
    const uint64_t blocks = saturating_mul(TextV4SegmentReader::kMaxCachedBlocks, saturating_mul(2, largest));
    return saturating_add(resident_estimate(s), blocks);
}

struct SegmentSource {
    std::shared_ptr<const PinnedByteSource> source;  // none: not the listed object
    bool kept = false;                               // taken from the client's cache
};

// The segment object of `descriptor` pinned for ranged reads: the one the client's cache kept
// (its memos hold the checked footer, dictionary blocks and version directory, so a query opens
// it without reading them again), else pinned now.
StorageResult<SegmentSource> segment_source(const Snapshot& snapshot, const SstDescriptor& descriptor,
                                            const std::string& key) {
    if (SstCache* cache = snapshot.sst_cache().get()) {
        if (auto hit = cache->get_search_index(key); hit && hit->kind == kTextSegmentCacheKind)
            return SegmentSource{std::static_pointer_cast<const PinnedByteSource>(hit->reader), true};
    }
    auto pinned = KORVEL_TRY(pin_segment_object(snapshot, descriptor));
    if (!pinned) return SegmentSource{};
    pinned->use_grid(kSegmentCellBytes, 0);
    return SegmentSource{std::make_shared<const PinnedByteSource>(std::move(*pinned)), false};
}

// Keeps a segment that opened cleanly in the client's cache; one too large for it is simply
// not kept.
void keep_segment(const Snapshot& snapshot, const std::string& key, const OpenedTextSegment& s,
                  std::shared_ptr<const PinnedByteSource> source) {
    SstCache* cache = snapshot.sst_cache().get();
    if (!cache) return;
    const uint64_t weight = saturating_add(kept_weight(s), saturating_add(key.size(), kKeyCharge));
    if (weight > cache->search_index_capacity()) return;
    cache->insert_search_index(key, SearchIndexEntry{kTextSegmentCacheKind, std::move(source),
                                                     weight - (key.size() + kKeyCharge)});
}

// What the version tables of all segments say of a batch of NodeIds.
struct Probe {
    std::vector<std::optional<SearchVersionRecord>> newest;  // per NodeId, across all segments
    bool conflict = false;  // two records of equal LSN that differ
    std::vector<std::optional<SearchVersionRecord>> own;  // per NodeId, of the segment asked for
};

// The newest record of each probed NodeId across all segments, and the records of segment `own`
// (none: not kept). A table that answers with the wrong count or for another NodeId is
// inconsistent.
StorageResult<Probe> winner_probe(std::span<const OpenedTextSegment> segments, std::span<const NodeId> ids,
                                  std::optional<size_t> own = std::nullopt) {
    Probe out;
    out.newest.resize(ids.size());
    for (size_t at = 0; at < segments.size(); ++at) {
        const OpenedTextSegment& s = segments[at];
        auto records = KORVEL_TRY(s.versions.read_pages(ids));
        if (records.size() != ids.size()) {
            return err(StorageError::invariant("Search-LSM winner probe returned the wrong record count"));
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const auto& r = records[i];
            if (!r) continue;
            if (r->node_id != ids[i]) {
                return err(StorageError::invariant("Search-LSM winner probe returned a record for the wrong NodeId"));
            }
            auto& kept = out.newest[i];
            if (!kept || r->lsn > kept->lsn) {
                kept = *r;
            } else if (r->lsn == kept->lsn &&
                       (r->operation != kept->operation || r->payload_fingerprint != kept->payload_fingerprint)) {
                out.conflict = true;
            }
        }
        if (own == at) out.own = std::move(records);
    }
    return out;
}

bool same_version(const SearchVersionRecord& r, const text_v4::TextV4ExactHit& hit) {
    return r.operation == SearchVersionRecord::Operation::Live && r.node_id == hit.node_id && r.lsn == hit.lsn &&
           r.payload_fingerprint == hit.fingerprint;
}

// Whether the segment's own version table records each hit's version. Document records are not
// checksummed one by one, so a damaged one is caught here rather than answered.
StorageResult<bool> segment_holds(const OpenedTextSegment& s, std::span<const text_v4::TextV4ExactHit> hits) {
    std::vector<NodeId> ids;
    for (size_t at = 0; at < hits.size(); at += kProbeBatch) {
        const size_t count = std::min(kProbeBatch, hits.size() - at);
        ids.clear();
        for (size_t i = 0; i < count; ++i) ids.push_back(hits[at + i].node_id);
        const auto records = KORVEL_TRY(s.versions.read_pages(ids));
        if (records.size() != count) return false;
        for (size_t i = 0; i < count; ++i) {
            if (!records[i] || !same_version(*records[i], hits[at + i])) return false;
        }
    }
    return true;
}

// The generation's document frequency of `term`: bases set it, deltas add their change. None
// when it leaves 0..=n.
StorageResult<std::optional<uint64_t>> global_df(std::span<const OpenedTextSegment> segments, std::string_view term,
                                                 uint64_t n) {
    using Out = std::optional<uint64_t>;
    uint64_t df = 0;
    for (const OpenedTextSegment& s : segments) {
        const int64_t v = KORVEL_TRY(text_v4::lookup_term_df(*s.reader, term)).value_or(0);
        if (s.ref->role == SearchSegmentRole::Base) {
            if (v < 0) return Out();
            df = static_cast<uint64_t>(v);
        } else if (v < 0) {
            const uint64_t drop = v == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-v);
            if (drop > df) return Out();
            df -= drop;
        } else if (__builtin_add_overflow(df, static_cast<uint64_t>(v), &df)) {
            return Out();
        }
    }
    if (df > n) return Out();
    return Out(df);
}

// The one segment that alone answers the query with its own statistics, or none.
const OpenedTextSegment* single_authoritative_segment(const SearchLsmState& state,
                                                      std::span<const OpenedTextSegment> opened, size_t stale,
                                                      const text_v4::SegmentTotals& totals) {
    if (stale != 0 || state.segments.size() != 1 || opened.size() != 1) return nullptr;
    if (!state.proven_empty_event_ranges.empty() || state.equal_lsn_conflict_count != 0) return nullptr;
    if (!state.base_frontier || *state.base_frontier == 0 || *state.base_frontier != state.next_event_seq) return nullptr;
    const SearchSegmentRef& s = state.segments[0];
    if (s.role != SearchSegmentRole::Base || s.format != SearchSegmentFormat::TextV4) return nullptr;
    if (s.event_ranges.size() != 1 || s.event_ranges[0].start != 0 || s.event_ranges[0].end != *state.base_frontier) {
        return nullptr;
    }
    if (s.suppress_count != 0 || s.equal_lsn_conflict_count != 0) return nullptr;
    const SearchSegmentStats& st = s.stats;
    if (st.kind != SearchSegmentStats::Kind::Text || st.doc_count.kind != SearchStatValue::Kind::Absolute ||
        st.total_len.kind != SearchStatValue::Kind::Absolute || st.term_df_violation_count != 0) {
        return nullptr;
    }
    const uint64_t docs = st.doc_count.absolute;
    if (docs != s.mutation_count || s.mutation_count != s.live_payload_count) return nullptr;
    if (docs != totals.doc_count || st.total_len.absolute != totals.total_len) return nullptr;
    const text_v4::TextV4Footer& f = opened[0].reader->footer();
    if (opened[0].reader->document_count() != docs || f.base_doc_count < 0 || f.base_total_len < 0 ||
        static_cast<uint64_t>(f.base_doc_count) != docs || static_cast<uint64_t>(f.base_total_len) != st.total_len.absolute) {
        return nullptr;
    }
    if (!(s == *opened[0].ref) || !(s == f.binding.segment)) return nullptr;
    return &opened[0];
}

StorageError result_limit(uint64_t rows, const env::Lookup& env) {
    return storage_error::SearchResultLimitExceeded{
        "full-text", saturating_mul(rows, kResultRowBytes),
        search_env::u64_or_default(kMaxResultBytesVar, kDefaultMaxResultBytes, env)};
}

// Every segment search must have applied every native filter (or found nothing at all).
bool applied_all(uint64_t applied, size_t filters, bool any_hits) {
    return applied == filters || (applied == 0 && !any_hits);
}

StorageResult<Outcome> read(std::optional<uint64_t> limit, const Snapshot& snapshot, std::string_view index,
                            const text::Bm25QueryTerms& query, std::span<const NativeFilter> filters,
                            std::span<const NodeId> stale, const SearchWorkspacePool& pool, const env::Lookup& env) {
    const ReadContext& ctx = snapshot.read_context();
    const Manifest& manifest = snapshot.manifest();
    const SearchIndexResolution resolution =
        SearchLsmCatalog::states_for_index(manifest, SearchIndexKind::Text, index);
    if (std::holds_alternative<LegacyDescriptor>(resolution) || std::holds_alternative<SingleBase>(resolution)) {
        return Outcome::no_state();
    }
    const auto* lsm = std::get_if<Lsm>(&resolution);
    if (!lsm) return Outcome::fallback();
    const SearchLsmState& state = lsm->state;
    if (!KORVEL_TRY(load_verified_barrier(snapshot, state, lsm->barrier_sst_id))) return Outcome::fallback();
    const std::optional<text_v4::SegmentTotals> totals = text_v4::sum_segment_statistics(state.segments);
    if (!totals) return Outcome::fallback();
    const uint64_t n = totals->doc_count;

    // Open every segment; their metadata must fit the workspace.
    const uint64_t capacity = pool.capacity_bytes();
    uint64_t resident = saturating_mul(176, state.segments.size());
    std::vector<OpenedTextSegment> opened;
    opened.reserve(state.segments.size());
    for (const SearchSegmentRef& ref : state.segments) {
        if (ref.format != SearchSegmentFormat::TextV4) return Outcome::fallback();
        const SstDescriptor* descriptor = nullptr;
        size_t listed = 0;
        for (const SstDescriptor& d : manifest.ssts) {
            if (d.id != ref.sst_id) continue;
            descriptor = &d;
            ++listed;
        }
        if (listed != 1 || descriptor->kind != SstKind::TextIndex || descriptor->scope != index) {
            return Outcome::fallback();
        }
        const std::string key = snapshot.namespace_prefix() + "/" + descriptor->path;
        auto [source, kept] = KORVEL_TRY(segment_source(snapshot, *descriptor, key));
        if (!source) return Outcome::fallback();
        auto reader = KORVEL_TRY(TextV4SegmentReader::open(source, state, ref));
        auto versions = KORVEL_TRY(SearchVersionTable::open(source, reader->footer().binding.version_table));
        opened.push_back({&ref, std::move(reader), std::move(versions)});
        if (!kept) keep_segment(snapshot, key, opened.back(), std::move(source));
        resident = saturating_add(resident, resident_estimate(opened.back()));
        if (resident > capacity) return Outcome::fallback();
    }

    // A node the caller's unflushed writes removed must not be live in the index.
    for (size_t at = 0; at < stale.size(); at += kProbeBatch) {
        const auto ids = stale.subspan(at, std::min(kProbeBatch, stale.size() - at));
        const Probe probe = KORVEL_TRY(winner_probe(opened, ids));
        if (probe.conflict) return Outcome::fallback();
        for (const auto& r : probe.newest) {
            if (r && r->operation == SearchVersionRecord::Operation::Live) return Outcome::fallback();
        }
    }

    const auto canonical = search_filter::canonical_filter_values(filters);
    if (!canonical) return Outcome::fallback();
    {
        std::vector<text_v4::FilterCoverage> coverage;
        coverage.reserve(opened.size());
        for (const auto& s : opened) coverage.push_back({&s.ref->complete_filter_properties, &s.reader->footer().filter_directory});
        if (text_v4::filter_properties_missing(*canonical, coverage)) return Outcome::fallback();
    }
    if ((query.terms.empty() && query.phrases.empty() && query.prefixes.empty()) || limit == uint64_t{0} || n == 0) {
        return Outcome{};
    }

    // Scoring terms: the plain terms, the phrase tokens and each prefix's first 64 terms.
    const uint64_t term_budget = capacity / kTermBytes;
    std::set<std::string, std::less<>> scoring(query.terms.begin(), query.terms.end());
    for (const auto& phrase : query.phrases) scoring.insert(phrase.begin(), phrase.end());
    if (scoring.size() > term_budget) return Outcome::fallback();
    text::GlobalBm25Stats stats{n, totals->total_len, {}};
    for (const std::string& prefix : query.prefixes) {
        std::set<std::string, std::less<>> expanded;
        bool complete = true;
        for (const OpenedTextSegment& s : opened) {
            const auto terms = KORVEL_TRY(text_v4::expand_prefix(*s.reader, prefix));
            complete = complete && terms.size() < text_v4::kMaxPrefixTerms;
            for (const std::string& t : terms) {
                expanded.insert(t);
                if (expanded.size() > term_budget) return Outcome::fallback();
            }
        }
        if (expanded.size() < text_v4::kMaxPrefixTerms && !complete) return Outcome::fallback();
        size_t kept = 0;
        for (const std::string& t : expanded) {
            if (kept++ == text_v4::kMaxPrefixTerms) break;
            const auto df = KORVEL_TRY(global_df(opened, t, n));
            if (!df || *df == 0) return Outcome::fallback();
            stats.df.emplace(t, *df);
            scoring.insert(t);
        }
        if (scoring.size() > term_budget) return Outcome::fallback();
    }
    if (scoring.empty()) return Outcome{};
    for (const std::string& t : scoring) {
        if (stats.df.contains(t)) continue;
        const auto df = KORVEL_TRY(global_df(opened, t, n));
        if (!df) return Outcome::fallback();
        stats.df.emplace(t, *df);
    }
    text_v4::TextV4Query prepared;
    prepared.terms.assign(scoring.begin(), scoring.end());
    prepared.groups = query.phrases;

    const uint64_t max_rows = search_env::u64_or_default(kMaxResultBytesVar, kDefaultMaxResultBytes, env) / kResultRowBytes;
    const uint64_t over = saturating_add(max_rows, 1);
    uint64_t want = over;
    if (limit) {
        want = std::min(*limit, n);
        if (want == 0) return Outcome{};
        if (want > over) return Outcome::fallback();
    }

    if (const OpenedTextSegment* single = single_authoritative_segment(state, opened, stale.size(), *totals)) {
        const auto found =
            KORVEL_TRY(text_v4::block_max_search(*single->reader, prepared, stats, *canonical, want, pool, ctx));
        if (!applied_all(found.stats.applied_predicates, canonical->size(), !found.hits.empty())) {
            return Outcome::fallback();
        }
        if (!KORVEL_TRY(segment_holds(*single, found.hits))) return Outcome::fallback();
        if (!limit && found.hits.size() > max_rows) return err(result_limit(found.hits.size(), env));
        Outcome out;
        out.hits.reserve(found.hits.size());
        for (const auto& h : found.hits) out.hits.push_back({h.node_id, h.score});
        return out;
    }

    text::TopK top = text::TopK::with_capacity(want);
    const uint64_t quadruple = want > UINT64_MAX / 4 ? UINT64_MAX : 4 * want;
    std::vector<NodeId> ids;
    for (size_t at_segment = 0; at_segment < opened.size(); ++at_segment) {
        const OpenedTextSegment& s = opened[at_segment];
        const uint64_t docs = s.reader->document_count();
        if (docs == 0) continue;
        const uint64_t cap = std::max<uint64_t>(1, std::min(over, docs));
        uint64_t budget = std::max<uint64_t>(1, std::min(cap, quadruple));
        for (;;) {
            const auto found =
                KORVEL_TRY(text_v4::segment_search(*s.reader, prepared, stats, *canonical, budget, pool, ctx));
            if (!applied_all(found.stats.applied_predicates, canonical->size(), !found.hits.empty())) {
                return Outcome::fallback();
            }
            const bool exhausted = budget >= docs || found.hits.size() < budget;
            uint64_t verified = 0;
            for (size_t at = 0; at < found.hits.size(); at += kProbeBatch) {
                KORVEL_TRY(ctx.check());
                const size_t count = std::min(kProbeBatch, found.hits.size() - at);
                ids.clear();
                for (size_t i = 0; i < count; ++i) ids.push_back(found.hits[at + i].node_id);
                const Probe probe = KORVEL_TRY(winner_probe(opened, ids, at_segment));
                // A hit this segment's own table does not record is a damaged document record.
                for (size_t i = 0; i < count; ++i) {
                    const auto& own = probe.own[i];
                    if (!own || !same_version(*own, found.hits[at + i])) return Outcome::fallback();
                }
                if (probe.conflict) return Outcome::fallback();
                for (size_t i = 0; i < count; ++i) {
                    const auto& hit = found.hits[at + i];
                    const auto& r = probe.newest[i];
                    if (!r || !same_version(*r, hit)) continue;
                    ++verified;
                    top.offer({hit.node_id, hit.score});
                }
            }
            if (verified >= want || exhausted) break;
            if (budget >= cap) return Outcome::fallback();
            budget = budget > UINT64_MAX / 4 ? cap : std::min(cap, 4 * budget);
        }
    }
    if (!limit && (top.dropped() || top.size() > max_rows)) {
        return err(result_limit(std::max<uint64_t>(top.size(), over), env));
    }
    Outcome out;
    out.hits = std::move(top).into_sorted();
    return out;
}

}  // namespace

StorageResult<Bm25SearchOutcome> bm25_search(std::optional<uint64_t> limit, const Snapshot& snapshot,
                                             std::string_view index, const text::Bm25QueryTerms& query,
                                             std::span<const NativeFilter> filters, std::span<const NodeId> stale,
                                             const SearchWorkspacePool& pool, const env::Lookup& env) {
    auto out = read(limit, snapshot, index, query, filters, stale, pool, env);
    // Missing, changed or inconsistent index objects send the caller to its exhaustive path.
    if (!out && is_index_error(out.error())) return Outcome::fallback();
    return out;
}

}  // namespace korvel::search_lsm_read
