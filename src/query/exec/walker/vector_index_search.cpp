// The index-backed half of the vector query step: the memtable scored exactly, the index searched
// with oversampling (its search-store segments, else its one older object), hits confirmed against
// the snapshot. Anything it cannot vouch for answers "no index" and the step scans exactly.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <variant>

#include "core/query_deadline.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/vector_functions.h"
#include "query/exec/walker/vector_search.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/search_read/catalog.h"
#include "storage/search_read/search_objects.h"
#include "storage/search_read/vector_index_read.h"
#include "storage/search_read/vector_search.h"
#include "storage/sst/vector/v5/native_filter_covers.h"
#include "storage/sst/vector/v5/v5_search.h"
#include "storage/sst/vector/vector_graph_search.h"

namespace korvel::walker::search_procs {
namespace {

using NoIndex = std::optional<std::vector<Row>>;
// Marks a matching count nobody established. No hit list can be this long, so a filtered pass with
// an unknown count is not taken as exhaustive.
constexpr uint64_t kUnknown = UINT64_MAX;
// Batches bound the work between deadline checks and the size of one node lookup.
constexpr size_t kBatch = 64;
constexpr uint64_t kDefaultCandidateCap = 8192;

// Tests against the remaining room before adding, so the sum cannot wrap and sticks at UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A storage timeout becomes the executor's own timeout, so the caller sees one kind of timeout
// wherever it arose; other storage errors are wrapped as they are.
ExecError storage_failure(StorageError e) {
    if (e.is<storage_error::Timeout>()) return exec_error::Timeout{};
    return ExecError(std::move(e));
}

ExecResult<void> check_deadline() {
    if (auto alive = query_deadline::check(); !alive) return err(storage_failure(std::move(alive).error()));
    return {};
}

struct Hit {
    NodeId id;
    double score = 0;
};

// Best hit first: the smaller distance for euclidean, the larger score otherwise, which is negated
// to sort ascending. Equal keys fall back to the node id, so the order does not depend on how the
// hits arrived.
struct Ranking {
    bool ascending = false;  // euclidean distances
    int64_t key(double score) const { return score_order_key(ascending ? score : -score); }
    bool operator()(const Hit& a, const Hit& b) const {
        const int64_t ka = key(a.score), kb = key(b.score);
        return ka != kb ? ka < kb : a.id < b.id;
    }
};

// What one index search of a pass found, with the counts its flags need.
struct PassHits {
    std::vector<ann::ScoredVectorHit> hits;
    // Points held by what was searched. A filtered search whose width reaches this gains nothing
    // from another pass.
    uint64_t total = 0;
    // Points that pass the filter, when the search could count them; run() needs it to tell a
    // complete short answer from a missed hit.
    uint64_t matching = kUnknown;
    bool filtered = false;  // natively or by candidates, else unfiltered
    // The filter terms could not be applied natively, so index_hits() turns to another way of
    // searching.
    bool unavailable = false;
};

}  // namespace

// A cap of 0 turns the candidate route off; see compute_candidates().
uint64_t vector_filter_candidate_cap(const env::Lookup& env) {
    return env::u64_or(env("KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP"), kDefaultCandidateCap);
}

namespace {

// One search over one index. run() scores the memtable once, then makes passes that fetch hits,
// confirm them and bind rows, widening until k rows pass or a pass shows there are no more. An
// empty optional means the index cannot answer, while an optional holding no rows is a real empty
// answer. The helpers report through the flags at the end of the class, which run() must check
// before it uses their hits. The request and descriptor are held by reference and must outlive the
// object.
class IndexSearch {
public:
    // query_value_ is built from query_ after the argument has been moved into it, so query_ must
    // stay declared before query_value_.
    IndexSearch(const VectorSearchRequest& r, const VectorIndexDescriptor& index, std::vector<float> query)
        : r_(r), index_(index), query_(std::move(query)), metric_(static_cast<expr::VectorMetric>(r.metric)),
          ranking_{index.metric == Metric::Euclidean},
          query_value_(RuntimeValue::vector(query_)) {}

    ExecResult<NoIndex> run() {
        KORVEL_TRY(score_memtable());
        const uint64_t passes = r_.predicate ? 4 : 1;
        // A predicate can reject hits, so such a search starts wide and may widen three times:
        // with k = 10 and an empty memtable it fetches 80, 320, 1280 and 5120. Without one there
        // is a single pass, with fourfold oversampling for int8 because confirm() re-scores and
        // may reorder those hits.
        uint64_t multiplier = r_.predicate ? 8 : index_.quantization == Quantization::Int8 ? 4 : 1;
        for (uint64_t pass = 0; pass < passes; ++pass) {
            // The division finds an overflow before the multiplication could wrap, and the test
            // for k = 0 guards the division.
            const uint64_t product = r_.k != 0 && multiplier > UINT64_MAX / r_.k ? UINT64_MAX : r_.k * multiplier;
            // Each memtable node may take up a fetched hit that confirm() then drops, so the
            // shadow count is added on top. With k = 10, a multiplier of 8 and 5 memtable nodes
            // the pass fetches 85.
            const uint64_t fetch = product == UINT64_MAX ? UINT64_MAX : std::max(r_.k, sat_add(product, shadow_.size()));
            const uint64_t width = std::max(fetch, r_.ef.value_or(64));
            // The memtable is scored once for all passes, so a gap found there carries into each
            // of them, while gaps found among index hits are judged afresh.
            intact_ = memtable_intact_;
            held_.clear();
            PassHits found = KORVEL_TRY(index_hits(fetch, width));
            // Tested before no_index_ because a filter with no candidates is an answer, not a
            // failure of the index.
            if (empty_result_) return NoIndex(std::vector<Row>());
            if (no_index_) return NoIndex();
            const uint64_t returned = found.hits.size();
            bool exhaustive = false, no_widening = false;
            if (found.filtered) {
                // All matching points must have come back. With 40 matching and a fetch of 80, 40
                // hits are exhaustive; 38 are not, since the search missed two.
                exhaustive = found.matching == 0 || (fetch >= found.matching && returned == found.matching);
                no_widening = exhaustive || width >= found.total;
            } else {
                // Exhaustive when each point came back as a hit. A search that returned less than
                // it was asked for is taken to have no more to give, so widening stops there.
                exhaustive = returned == found.total;
                no_widening = exhaustive || returned < fetch;
            }
            std::vector<Hit> merged = KORVEL_TRY(confirm(found.hits));
            std::vector<Row> rows = KORVEL_TRY(bind_rows(merged));
            // The rows are bound in rank order, so the first k are the answer even if the search
            // was not exhaustive. With k = 0 the first pass ends here with no rows.
            if (rows.size() >= r_.k) {
                rows.resize(static_cast<size_t>(r_.k));
                return NoIndex(std::move(rows));
            }
            // Fewer than k rows are a complete answer only when the search saw everything and no
            // hit lost its record, property or score on the way.
            if (exhaustive && intact_) return NoIndex(std::move(rows));
            if (no_widening) return NoIndex();
            multiplier = multiplier > UINT64_MAX / 4 ? UINT64_MAX : multiplier * 4;
        }
        return NoIndex();
    }

private:
    // The memtable's versions shadow every stored one; those with a vector are scored here.
    ExecResult<void> score_memtable() {
        auto view = r_.snapshot->memtable_vector_values(*r_.label, r_.property);
        if (!view) return err(storage_failure(std::move(view).error()));
        std::vector<std::pair<NodeId, std::vector<float>>> scored;
        for (auto& [id, vector] : *view) {
            // An entry without a vector shadows too; otherwise the index could bring back the
            // vector the node had before.
            shadow_.insert(id);
            if (vector) scored.emplace_back(id, std::move(*vector));
        }
        for (size_t at = 0; at < scored.size(); at += kBatch) {
            const size_t end = std::min(scored.size(), at + kBatch);
            std::vector<std::optional<NodeRecord>> records;
            if (r_.predicate) {
                KORVEL_TRY(check_deadline());
                std::vector<NodeId> ids;
                for (size_t i = at; i < end; ++i) ids.push_back(scored[i].first);
                auto found = r_.snapshot->batch_lookup_nodes(*r_.label, ids);
                if (!found) return err(storage_failure(std::move(found).error()));
                records = std::move(*found);
            }
            for (size_t i = at; i < end; ++i) {
                if (r_.predicate) {
                    // Relies on the lookup answering position by position for the ids of this
                    // batch, hence the offset by `at`.
                    std::optional<NodeRecord>& record = records[i - at];
                    if (!record) {
                        // A node with a vector but no record could have been a match, so a short
                        // answer must no longer pass as complete.
                        memtable_intact_ = false;
                        continue;
                    }
                    Row row = node_row(*record);
                    // The predicate is settled here for memtable nodes, which is why bind_rows()
                    // does not evaluate it again for shadowed ids.
                    if (!KORVEL_TRY(passes(row))) continue;
                }
                auto s = KORVEL_TRY(score_of(RuntimeValue::vector(std::move(scored[i].second))));
                // A vector that has no score against the query is left out without marking the
                // memtable as incomplete.
                if (s) memtable_hits_.push_back({scored[i].first, *s});
            }
        }
        return {};
    }

    // Tries the filter terms natively first, then as a candidate set, and last without them,
    // leaving the filtering to the predicate in bind_rows(). Once native filtering has proved
    // unavailable, later passes skip it.
    ExecResult<PassHits> index_hits(uint64_t fetch, uint64_t width) {
        const bool has_terms = r_.native_filters && !r_.native_filters->empty();
        if (has_terms && !native_unavailable_) {
            PassHits natively = KORVEL_TRY(native_search(fetch, width));
            // With no_index_ set the hits do not matter: run() checks the flag before reading
            // them.
            if (!natively.unavailable || no_index_) return natively;
            native_unavailable_ = true;
        }
        if (has_terms) {
            KORVEL_TRY(compute_candidates());
            if (empty_result_) return PassHits{};
            if (candidates_) return candidate_search(fetch, width);
        }
        return unfiltered_search(fetch, width);
    }

    // Asks the search store first and the single older object only when the store does not answer
    // for this index.
    ExecResult<PassHits> native_search(uint64_t fetch, uint64_t width) {
        const auto& terms = *r_.native_filters;
        if (auto stored = KORVEL_TRY(store_search(terms, fetch, width))) return std::move(*stored);
        PassHits out;
        out.filtered = true;
        const OpenedVectorIndex* base = KORVEL_TRY(base_object());
        // base_object() has set no_index_, so the empty hits are not mistaken for an answer.
        if (!base) return out;
        if (const auto* seg = std::get_if<OpenedVectorIndex::V5>(&base->reader)) {
            const auto params = v5_params(**seg, fetch, width);
            auto found = sst::vector::v5::search(**seg, query_, params, terms, search_workspace::pool(),
                                                 r_.snapshot->read_context());
            if (!found) return unusable_or_error(std::move(found).error(), out);
            // A search that applied only some of the terms may have let other nodes crowd out
            // matching ones, so its hits are discarded.
            if (found->applied_filters != terms.size()) {
                out.unavailable = true;
                return out;
            }
            out.total = (*seg)->footer.point_count;
            // The matching count is known only when every page was visited.
            if (found->pages_read == std::max<uint64_t>((*seg)->footer.pages.size(), 1)) out.matching = found->eligible_rows;
            out.hits = std::move(found->hits);
            return out;
        }
        const auto& graph = *std::get<OpenedVectorIndex::Graph>(base->reader);
        auto found = sst::vector::search_graph_with_native_filters(graph, query_, clamp(fetch), clamp(width), terms);
        if (!found) return unusable_or_error(std::move(found).error(), out);
        // The outer result carries storage errors; an empty inner one means the graph cannot
        // evaluate these terms.
        if (!*found) {
            out.unavailable = true;
            return out;
        }
        out.total = graph.point_count();
        out.matching = (*found)->allowed;
        out.hits = std::move((*found)->hits);
        return out;
    }

    // Turns the terms into a set of node ids: the union over one term's values, intersected across
    // terms. If one term yields {1, 2, 5} and the next {2, 5, 9}, the candidates are {2, 5}. It
    // runs once, and later passes reuse the result.
    ExecResult<void> compute_candidates() {
        if (candidates_computed_) return {};
        candidates_computed_ = true;
        const uint64_t cap = r_.filter_candidate_cap ? *r_.filter_candidate_cap : vector_filter_candidate_cap();
        // candidates_ stays empty, so index_hits() goes on to the unfiltered search.
        if (cap == 0) return {};
        std::optional<std::set<NodeId>> all;
        for (const NativeFilterTerm& term : *r_.native_filters) {
            std::set<NodeId> u;
            bool abandoned = false;
            for (const Value& value : term.values) {
                // Asks only for the room left under the cap: with a cap of 10 and 7 ids held, the
                // limit is 3.
                const uint64_t limit = cap > u.size() ? cap - u.size() : 0;
                auto ids = r_.snapshot->indexed_node_ids_by_property_value(*r_.label, term.property, value, limit,
                                                                          std::nullopt, std::nullopt);
                if (!ids) return err(storage_failure(std::move(ids).error()));
                if (ids->kind != IndexedIds::Kind::Ids) {
                    abandoned = true;
                    break;
                }
                u.insert(ids->ids.begin(), ids->ids.end());
                if (u.size() > cap) {
                    abandoned = true;
                    break;
                }
            }
            // A term that is too broad or cannot be looked up is skipped instead of ending the
            // attempt. The set may then be wider than the filter, and the predicate in bind_rows()
            // sorts out the rest.
            if (abandoned) continue;
            if (!all) {
                all = std::move(u);
            } else {
                std::set<NodeId> both;
                std::set_intersection(all->begin(), all->end(), u.begin(), u.end(), std::inserter(both, both.end()));
                *all = std::move(both);
            }
            // No later term can add ids to an empty intersection, so run() can return no rows at
            // once.
            if (all->empty()) {
                empty_result_ = true;
                return {};
            }
        }
        // Still empty when each term was abandoned, which again leads to the unfiltered search.
        candidates_ = std::move(all);
        return {};
    }

    // Only a legacy graph restricts its search to candidates.
    ExecResult<PassHits> candidate_search(uint64_t fetch, uint64_t width) {
        PassHits out;
        out.filtered = true;
        // Search-store segments cannot restrict a search to candidates.
        const auto resolution = search_lsm_read::SearchLsmCatalog::states_for_index(
            r_.snapshot->manifest(), SearchIndexKind::Vector, index_.name);
        if (std::holds_alternative<search_lsm_read::Lsm>(resolution)) {
            no_index_ = true;
            return out;
        }
        const OpenedVectorIndex* base = KORVEL_TRY(base_object());
        if (!base) return out;
        const auto* graph = std::get_if<OpenedVectorIndex::Graph>(&base->reader);
        if (!graph) {
            no_index_ = true;
            return out;
        }
        auto found = sst::vector::search_graph(**graph, query_, clamp(fetch), clamp(width), *candidates_);
        if (!found) return unusable_or_error(std::move(found).error(), out);
        out.total = (*graph)->point_count();
        // Counts the candidates, whether or not the graph has a point for each. One without a
        // point keeps the hits below this number, so the pass is not called exhaustive.
        out.matching = candidates_->size();
        out.hits = std::move(*found);
        return out;
    }

    ExecResult<PassHits> unfiltered_search(uint64_t fetch, uint64_t width) {
        if (auto stored = KORVEL_TRY(store_search({}, fetch, width))) return std::move(*stored);
        PassHits out;
        const OpenedVectorIndex* base = KORVEL_TRY(base_object());
        if (!base) return out;
        if (const auto* seg = std::get_if<OpenedVectorIndex::V5>(&base->reader)) {
            auto found = sst::vector::v5::search(**seg, query_, v5_params(**seg, fetch, width), {},
                                                 search_workspace::pool(), r_.snapshot->read_context());
            if (!found) return unusable_or_error(std::move(found).error(), out);
            out.total = (*seg)->footer.point_count;
            out.hits = std::move(found->hits);
        } else {
            const auto& graph = *std::get<OpenedVectorIndex::Graph>(base->reader);
            auto found = sst::vector::search_graph_unrestricted(graph, query_, clamp(fetch), clamp(width));
            if (!found) return unusable_or_error(std::move(found).error(), out);
            out.total = graph.point_count();
            out.hits = std::move(*found);
        }
        // One hit per node, the better one kept; ordered and cut to fetch.
        std::unordered_map<NodeId, size_t> seen;
        std::vector<Hit> unique;
        for (const ann::ScoredVectorHit& h : out.hits) {
            auto [it, fresh] = seen.emplace(h.id, unique.size());
            if (fresh) {
                unique.push_back({h.id, h.score});
            } else if (ranking_.key(h.score) < ranking_.key(unique[it->second].score)) {
                // The position in `unique` stays valid because sorting starts only after the last
                // hit has been merged.
                unique[it->second].score = h.score;
            }
        }
        std::sort(unique.begin(), unique.end(), ranking_);
        if (unique.size() > fetch) unique.resize(static_cast<size_t>(fetch));
        // total still counts points, not nodes: if 10 points give 9 distinct nodes, the pass is
        // not taken as exhaustive.
        out.hits.clear();
        for (const Hit& h : unique) out.hits.push_back({h.id, static_cast<float>(h.score)});
        return out;
    }

    // The search store's answer for the pass; none when the index is kept as one older object.
    // Segments that cannot answer exactly end the index search; filters they cannot evaluate
    // make the native path unavailable.
    ExecResult<std::optional<PassHits>> store_search(std::span<const NativeFilterTerm> terms, uint64_t fetch,
                                                     uint64_t width) {
        using Kind = search_lsm_read::VectorSearchOutcome::Kind;
        auto outcome = search_lsm_read::vector_search(*r_.snapshot, index_.name, query_, terms, fetch, width);
        if (!outcome) return err(storage_failure(std::move(outcome).error()));
        PassHits out;
        out.filtered = !terms.empty();
        switch (outcome->kind) {
            case Kind::NoSearchLsmState:
                // The empty optional sends the caller on to base_object(); it is not an error.
                return std::optional<PassHits>();
            case Kind::Hits:
                out.total = outcome->total_points;
                out.matching = outcome->complete_count.value_or(kUnknown);
                out.hits = std::move(outcome->hits);
                break;
            case Kind::FilterNotNative:
                // With terms, the caller can still fall back to candidates or an unfiltered
                // search. Without terms there is nothing left to drop, so the index search ends.
                if (out.filtered) {
                    out.unavailable = true;
                    break;
                }
                no_index_ = true;
                break;
            case Kind::Fallback:
                no_index_ = true;
                break;
        }
        return std::optional<PassHits>(std::move(out));
    }

    // The one object of the index, resolved and opened once per call; null (with no index set)
    // when there is none to search, or when an adopted base no longer matches its record.
    ExecResult<const OpenedVectorIndex*> base_object() {
        if (!base_resolved_) {
            // Set before the work, so later passes reuse the outcome, including a base that could
            // not be used.
            base_resolved_ = true;
            auto resolved = search_lsm_read::resolve_search_base_object(*r_.snapshot, SearchIndexKind::Vector, index_.name);
            if (!resolved) return err(storage_failure(std::move(resolved).error()));
            std::optional<size_t> at;
            const SearchSegmentRef* adopted = nullptr;
            if (const auto* legacy = std::get_if<search_lsm_read::LegacyObject>(&*resolved)) {
                at = legacy->descriptor_position;
            } else if (const auto* lsm = std::get_if<search_lsm_read::LsmBaseObject>(&*resolved)) {
                at = lsm->descriptor_position;
                adopted = &lsm->segment;
            }
            if (at) {
                KORVEL_TRY(check_deadline());
                const SstDescriptor& descriptor = r_.snapshot->manifest().ssts[*at];
                auto opened = vector_index_read(*r_.snapshot, descriptor);
                if (!opened) {
                    // An index error leaves base_ empty and the search ends as "no index"; other
                    // errors fail the query.
                    if (!search_lsm_read::is_index_error(opened.error())) return err(storage_failure(std::move(opened).error()));
                } else if (*opened) {
                    const auto* v5 = std::get_if<OpenedVectorIndex::V5>(&(*opened)->reader);
                    // A legacy object is used as opened. One adopted by the search store must also
                    // be a V5 segment that passes the cover check against its record.
                    if (!adopted || (v5 && predicates::native_filter_covers(1, v5->get(), descriptor, *adopted)))
                        base_.emplace(std::move(**opened));
                }
            }
        }
        // Repeated on each call without a base, so callers need to test only for null.
        if (!base_) no_index_ = true;
        return base_ ? &*base_ : nullptr;
    }

    // Index hits checked against the snapshot (re-scored exactly for int8 indexes), merged with
    // the memtable hits and ordered.
    ExecResult<std::vector<Hit>> confirm(const std::vector<ann::ScoredVectorHit>& hits) {
        std::vector<Hit> kept;
        std::set<NodeId> taken;
        // Int8 hits get their scores from the stored property of the snapshot's record; other
        // indexes keep the score the search returned.
        const bool rescore = index_.quantization == Quantization::Int8;
        for (size_t at = 0; at < hits.size(); at += kBatch) {
            const size_t end = std::min(hits.size(), at + kBatch);
            if (rescore) {
                KORVEL_TRY(check_deadline());
                // The records stay in held_, so bind_rows() does not look them up again in this
                // pass.
                KORVEL_TRY(fetch_records(hits, at, end));
            }
            for (size_t i = at; i < end; ++i) {
                const NodeId& id = hits[i].id;
                // Memtable nodes were scored from their newest version already, and a node kept
                // once is not kept again.
                if (shadow_.contains(id) || taken.contains(id)) continue;
                double score = hits[i].score;
                if (rescore) {
                    KORVEL_TRY(check_deadline());
                    auto held = held_.find(id);
                    const NodeValue* node = held == held_.end() ? nullptr : held->second.get_if<NodeValue>();
                    // The default iterator is just a filler for a missing node; the test below
                    // short-circuits on `!node` before comparing it.
                    auto property = node ? node->properties.find(std::string(r_.property)) : RuntimeMap::const_iterator();
                    // The index names a node or property the snapshot does not have. The hit is
                    // dropped, and the pass can no longer vouch for a short answer.
                    if (!node || property == node->properties.end()) {
                        intact_ = false;
                        continue;
                    }
                    auto s = KORVEL_TRY(score_of(property->second));
                    if (!s) {
                        intact_ = false;
                        continue;
                    }
                    score = *s;
                }
                taken.insert(id);
                kept.push_back({id, score});
            }
        }
        // No node can appear twice here, since the loop above skipped every shadowed id.
        kept.insert(kept.end(), memtable_hits_.begin(), memtable_hits_.end());
        std::sort(kept.begin(), kept.end(), ranking_);
        return kept;
    }

    // Walks the hits in rank order and stops at k rows, so records beyond the batch that completes
    // the answer are not fetched.
    ExecResult<std::vector<Row>> bind_rows(const std::vector<Hit>& hits) {
        std::vector<Row> rows;
        rows.reserve(static_cast<size_t>(std::min<uint64_t>(r_.k, std::min<uint64_t>(hits.size(), 64))));
        const std::string node_binding(r_.node_binding), score_binding(r_.score_binding);
        for (size_t at = 0; at < hits.size() && rows.size() < r_.k; at += kBatch) {
            const size_t end = std::min(hits.size(), at + kBatch);
            KORVEL_TRY(check_deadline());
            std::vector<ann::ScoredVectorHit> batch;
            // The score is a filler, as fetch_records() reads only the ids.
            for (size_t i = at; i < end; ++i) batch.push_back({hits[i].id, 0});
            KORVEL_TRY(fetch_records(batch, 0, batch.size()));
            for (size_t i = at; i < end && rows.size() < r_.k; ++i) {
                KORVEL_TRY(check_deadline());
                auto held = held_.find(hits[i].id);
                if (held == held_.end()) {
                    intact_ = false;
                    continue;
                }
                Row row{{node_binding, held->second}};
                if (!shadow_.contains(hits[i].id) && !KORVEL_TRY(passes(row))) continue;
                // Bound after the predicate has run, which therefore sees the node binding alone,
                // as it does in node_row().
                row.insert_or_assign(score_binding, RuntimeValue::float64(hits[i].score));
                rows.push_back(std::move(row));
            }
        }
        return rows;
    }

    // Records of the listed hits not yet held, in one lookup; nodes not found stay unheld.
    ExecResult<void> fetch_records(const std::vector<ann::ScoredVectorHit>& hits, size_t at, size_t end) {
        std::vector<NodeId> ids;
        for (size_t i = at; i < end; ++i) {
            // Skips ids already held, so int8 hits fetched by confirm() cost no second lookup.
            if (!held_.contains(hits[i].id)) ids.push_back(hits[i].id);
        }
        if (ids.empty()) return {};
        auto found = r_.snapshot->batch_lookup_nodes(*r_.label, ids);
        if (!found) return err(storage_failure(std::move(found).error()));
        for (std::optional<NodeRecord>& record : *found) {
            if (record) held_.emplace(record->id, RuntimeValue::from_node_record(record->id, record->labels, record->properties));
        }
        return {};
    }

    Row node_row(const NodeRecord& record) const {
        return Row{{std::string(r_.node_binding), RuntimeValue::from_node_record(record.id, record.labels, record.properties)}};
    }

    // Only a boolean true passes; null and values of other kinds reject the row. An evaluation
    // error fails the query.
    ExecResult<bool> passes(const Row& row) const {
        if (!r_.predicate) return true;
        auto v = expr::evaluate(*r_.predicate, row, *r_.params);
        if (!v) return err(ExecError(std::move(v).error()));
        const bool* b = v->get_if<bool>();
        return b && *b;
    }

    // The empty inner optional means the stored value has no score against this query, which
    // callers treat as a skipped node and not as an error.
    ExecResult<std::optional<double>> score_of(const RuntimeValue& stored) const {
        auto s = expr::vector_distance(metric_, stored, query_value_, r_.query_span);
        if (!s) return err(ExecError(std::move(s).error()));
        if (!*s) return std::optional<double>();
        return std::optional<double>((*s)->score);
    }

    // Errors that show the object unusable end the index search; the others are the query's.
    ExecResult<PassHits> unusable_or_error(StorageError e, PassHits out) {
        if (!search_lsm_read::is_index_error(e)) return err(storage_failure(std::move(e)));
        no_index_ = true;
        return out;
    }

    static sst::vector::v5::SearchParams v5_params(const sst::vector::v5::Segment& seg, uint64_t fetch, uint64_t width) {
        return sst::vector::v5::params_for_ef(fetch, width, seg.footer.pages.size());
    }
    // Matters where size_t is narrower than 64 bits: a plain cast would truncate a saturated
    // UINT64_MAX instead of limiting it.
    static size_t clamp(uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)); }

    const VectorSearchRequest& r_;
    const VectorIndexDescriptor& index_;
    std::vector<float> query_;
    expr::VectorMetric metric_;
    Ranking ranking_;
    RuntimeValue query_value_;

    // Ids with a memtable version, with or without a vector; index hits for them are ignored.
    std::set<NodeId> shadow_;
    std::vector<Hit> memtable_hits_;
    bool memtable_intact_ = true;
    std::optional<std::set<NodeId>> candidates_;
    bool candidates_computed_ = false;
    bool native_unavailable_ = false;
    bool empty_result_ = false;
    bool no_index_ = false;
    // False once the current pass has dropped a hit it could not check against the snapshot.
    bool intact_ = true;
    // Snapshot records looked up in the current pass, shared by confirm() and bind_rows() and
    // cleared before the next.
    std::unordered_map<NodeId, RuntimeValue> held_;
    bool base_resolved_ = false;
    std::optional<OpenedVectorIndex> base_;  // the object searched when the search store does not answer
};

}  // namespace

// Picks the index and validates the query vector before a search starts. Each early return of an
// empty optional leaves the step to its exact scan.
ExecResult<std::optional<std::vector<Row>>> vector_search(const VectorSearchRequest& r) {
    if (!r.label) return NoIndex();
    const VectorIndexDescriptor* index = nullptr;
    for (const VectorIndexDescriptor& d : r.snapshot->manifest().vector_indexes) {
        // The metric must match as well as label and property, since scores of one metric cannot
        // rank another; the first matching descriptor is taken.
        if (d.label == *r.label && d.property == r.property && static_cast<uint8_t>(d.metric) == r.metric) {
            index = &d;
            break;
        }
    }
    if (!index) return NoIndex();
    if (search_lsm_read::vector_index_needs_fallback(*r.snapshot, index->name)) return NoIndex();
    std::vector<float> query;
    if (const auto* v = r.query->get_if<std::vector<float>>()) {
        // Copied because the request keeps its value, while the search takes ownership of its own
        // vector.
        query = *v;
    } else if (r.query->get_if<Int8Vector>()) {
        // Int8 queries are widened to floats, the one form the searches below accept.
        query = *r.query->to_f32_list();
    } else {
        return NoIndex();
    }
    if (query.size() != index->dim) return NoIndex();
    // Cosine similarity divides by the vector's length, so an all-zero query has no direction to
    // rank by.
    if (index->metric == Metric::Cosine && std::all_of(query.begin(), query.end(), [](float f) { return f == 0.0f; }))
        return NoIndex();
    // An equality no value can meet matches nothing, whatever the index holds.
    if (r.native_filters) {
        for (const NativeFilterTerm& term : *r.native_filters) {
            // Returned as an empty answer, not as "no index", so no scan follows.
            if (term.values.empty()) return NoIndex(std::vector<Row>());
        }
    }
    return IndexSearch(r, *index, std::move(query)).run();
}

}  // namespace korvel::walker::search_procs
