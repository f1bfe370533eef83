/*
 * A request is first resolved to a parsed query and, if one is declared, a matching text index; an
 * index read then supplies ranked hits, and the exact scan answers when there is no index or the
 * read comes back empty-handed. The filtered leg works in rounds: it fetches a ranked candidate
 * list, evaluates the predicate on each candidate's stored record, and asks for a longer list
 * while too few pass. An offset carried between rounds keeps candidates from being checked twice.
 * Falling back to the exact scan discards whatever was gathered, so the two sources are never
 * mixed in one answer.
 */
#include "query/exec/walker/bm25_legs.h"

#include <algorithm>

#include "core/env.h"
#include "core/query_deadline.h"
#include "core/saturating.h"
#include "core/tokenize.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/frame.h"
#include "query/exec/walker/full_text_search.h"
#include "query/exec/walker/vector_search.h"
#include "storage/read/snapshot.h"
#include "storage/search_read/bm25_read.h"
#include "storage/search_read/legacy_text_search.h"
#include "storage/search_read/search_objects.h"

namespace korvel::walker::search_procs {
namespace {

using text::SearchHit;
using Hits = std::vector<SearchHit>;

// Candidates are looked up, and the deadline checked, this many at a time.
constexpr size_t kCandidateChunk = 256;

// The parsed query, the text index that serves the request (if any) and the properties sorted
// and distinct: what both legs decide before they read.
struct TextTarget {
    // `index` points into the snapshot's manifest, so a target must not outlive its snapshot.
    text::Bm25QueryTerms query;
    std::vector<std::string> properties;
    const TextIndexDescriptor* index = nullptr;
};

// Sorting comes first because std::unique drops only adjacent repeats: b, a, b becomes a, b.
std::vector<std::string> sorted_distinct(std::span<const std::string> names) {
    std::vector<std::string> out(names.begin(), names.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool empty_query(const text::Bm25QueryTerms& q) { return q.terms.empty() && q.phrases.empty() && q.prefixes.empty(); }

// Takes the first matching index in manifest order; `index` stays null when none matches.
TextTarget target_of(const Snapshot& snapshot, std::string_view label, std::span<const std::string> properties,
                     std::string_view query_text) {
    TextTarget t{text::parse_bm25_query(query_text), sorted_distinct(properties), nullptr};
    for (const TextIndexDescriptor& d : snapshot.manifest().text_indexes) {
        if (d.matches(label, t.properties)) {
            t.index = &d;
            break;
        }
    }
    return t;
}

text::FullTextQuery full_text_query(const text::Bm25QueryTerms& q) { return {q.terms, q.phrases, q.prefixes}; }

ExecResult<Hits> exact(std::optional<uint64_t> k, const Snapshot& snapshot, std::string_view label,
                       const TextTarget& t, std::optional<::korvel::search_procs::FullTextFilter> filter) {
    return ::korvel::search_procs::full_text_search(k, snapshot, label, t.properties, full_text_query(t.query),
                                                    filter);
}

// The Search-LSM read with the filter's exact-value terms; none when it cannot answer.
ExecResult<std::optional<Hits>> native_candidates(const TextLegRequest& r, const TextTarget& t, uint64_t budget) {
    const Snapshot& snapshot = *r.snapshot;
    // The nodes changed in the memtable are handed to the index search along with the filters. If
    // they cannot be determined, the result is none, which sends the caller to another path,
    // whereas a storage error ends the query.
    const auto stale = KORVEL_TRY(storage_read(search_lsm_read::memtable_changed_nodes(snapshot, r.label)));
    if (!stale) return std::optional<Hits>();
    std::vector<search_lsm_read::NativeFilter> filters;
    filters.reserve(r.native_filters.size());
    for (const NativeFilterTerm& term : r.native_filters) filters.emplace_back(term.property, term.values);
    auto outcome = KORVEL_TRY(
        storage_read(search_lsm_read::bm25_search(budget, snapshot, t.index->name, t.query, filters, *stale)));
    if (outcome.kind != search_lsm_read::Bm25SearchOutcome::Kind::Hits) return std::optional<Hits>();
    return std::optional<Hits>(std::move(outcome.hits));
}

ExecResult<std::optional<Hits>> index_candidates(const Snapshot& snapshot, std::optional<uint64_t> k,
                                                 std::string_view label, const TextTarget& t) {
    return storage_read(search_lsm_read::legacy_text_search(k, snapshot, t.index->name, label, t.query));
}

}  // namespace

ExecResult<void> check_query_deadline() {
    if (auto alive = query_deadline::check(); !alive) return err(from_storage(std::move(alive).error()));
    return {};
}

uint64_t text_filter_candidate_cap(const env::Lookup& env) {
    return env::u64_or(env(kTextFilterCandidateCapVar), kDefaultTextFilterCandidateCap);
}

// For k = 10 the first round asks for 80 candidates; for k = 10000 under the default cap it asks
// for 65536.
uint64_t first_candidate_budget(uint64_t k, uint64_t cap) { return std::min(cap, saturating_mul(k, uint64_t{8})); }

// From 80 under the default cap the rounds run 320, 1280, 5120, 20480, 65536, then none. The
// second test stops a budget of 0, which multiplying cannot grow.
std::optional<uint64_t> next_candidate_budget(uint64_t budget, uint64_t cap) {
    if (budget >= cap) return std::nullopt;
    const uint64_t next = std::min(cap, saturating_mul(budget, uint64_t{4}));
    if (next <= budget) return std::nullopt;
    return next;
}

ExecResult<Hits> bm25_search(const BM25Request& r) {
    const Snapshot& snapshot = *r.snapshot;
    const TextTarget t = target_of(snapshot, r.label, r.text_properties, r.query);
    if (empty_query(t.query)) return Hits{};
    if (t.index) {
        auto hits = KORVEL_TRY(index_candidates(snapshot, r.k, r.label, t));
        // An empty optional means the index could not answer and leads to the exact scan; an empty
        // hit list is a real answer and is returned.
        if (hits) return std::move(*hits);
    }
    return exact(r.k, snapshot, r.label, t, std::nullopt);
}

ExecResult<Hits> filtered_bm25_search(const TextLegRequest& r) {
    if (r.k == 0) return Hits{};
    const Snapshot& snapshot = *r.snapshot;
    const TextTarget t = target_of(snapshot, r.label, r.text_properties, r.query);
    if (empty_query(t.query)) return Hits{};
    // Always restarts from nothing with the full k, so it may be called from any round, whatever
    // `results` holds by then.
    const auto run_exact = [&] {
        return exact(r.k, snapshot, r.label, t,
                     ::korvel::search_procs::FullTextFilter{
                         r.predicate, r.params, {r.filter_properties.begin(), r.filter_properties.end()}});
    };
    if (!t.index) return run_exact();
    const uint64_t cap = r.candidate_cap ? *r.candidate_cap : text_filter_candidate_cap();
    // The index may be asked for at most `cap` candidates, too few to fill k hits.
    if (cap < r.k) return run_exact();

    uint64_t budget = first_candidate_budget(r.k, cap);
    // Candidates already checked in earlier rounds. Skipping them relies on a larger budget
    // returning the same hits in the same order at the front of its list.
    uint64_t offset = 0;
    bool native = !r.native_filters.empty();
    Hits results;
    // Bounded so that a huge k does not reserve memory for hits that may not exist.
    results.reserve(static_cast<size_t>(std::min<uint64_t>(r.k, 64)));
    const std::string node_name = "node";
    for (;;) {
        std::optional<Hits> hits;
        if (native) {
            hits = KORVEL_TRY(native_candidates(r, t, budget));
            if (!hits) {
                // The offset counts places in the natively filtered list and means nothing in the
                // unfiltered one, so switching sources is allowed only before the first candidate
                // is checked.
                if (offset > 0) return run_exact();
                native = false;
            }
        }
        if (!native) {
            hits = KORVEL_TRY(index_candidates(snapshot, budget, r.label, t));
            if (!hits) return run_exact();
        }
        // Fewer hits than asked for means that the index has no more to give.
        const bool exhausted = hits->size() < budget;
        // A list shorter than the part already checked cannot begin with that part, so the offset
        // no longer holds.
        if (hits->size() < offset) return run_exact();

        for (size_t at = offset; at < hits->size(); at += kCandidateChunk) {
            // Checked once per chunk, so a long candidate list cannot run far past the deadline.
            KORVEL_TRY(check_query_deadline());
            const size_t end = std::min(hits->size(), at + kCandidateChunk);
            std::vector<NodeId> ids;
            ids.reserve(end - at);
            for (size_t i = at; i < end; ++i) ids.push_back((*hits)[i].node_id);
            auto records = KORVEL_TRY(storage_read(snapshot.batch_lookup_nodes(r.label, ids)));
            for (size_t i = at; i < end; ++i) {
                std::optional<NodeRecord>& record = records[i - at];
                // The index names a node it no longer has: its statistics are off too.
                if (!record) return run_exact();
                Row row;
                row.emplace(node_name, RuntimeValue::from_node_record(record->id, record->labels, record->properties));
                auto keep = expr::evaluate(*r.predicate, row, *r.params);
                if (!keep) return err(ExecError(std::move(keep).error()));
                // Null or any other non-boolean result drops the candidate, just as false does; an
                // evaluation error has already ended the search above.
                const bool* yes = keep->get_if<bool>();
                if (!yes || !*yes) continue;
                results.push_back((*hits)[i]);
                // Candidates come in rank order, so the first k that pass are the answer and the
                // rest need no lookup.
                if (results.size() == r.k) return results;
            }
        }
        offset = hits->size();
        // Has to precede the budget step: with k = 10, a budget of 80 and 50 candidates of which 4
        // pass, those 4 are the complete answer and a larger budget would find nothing new.
        if (exhausted) return results;
        const auto next = next_candidate_budget(budget, cap);
        // The cap is reached while the index may still hold passing hits, so a short list here
        // could be incomplete.
        if (!next) return run_exact();
        budget = *next;
    }
}

}  // namespace korvel::walker::search_procs
