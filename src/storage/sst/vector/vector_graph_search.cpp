/*
 * Runs the searches over a loaded graph. Unless an entry point can answer early, it passes its own
 * Admission to search_common, where the beam search walks the graph without regard to the
 * restriction, GraphHitMapper drops the hits that are not admitted and scores the rest, and the
 * result is sorted and cut to k. Navigation distances choose the candidates; outside int8 graphs
 * the returned scores are computed anew from the rows.
 */
#include "storage/sst/vector/vector_graph_search.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/stable_sort.h"

namespace korvel::sst::vector {

GraphHitMapper::GraphHitMapper(const LoadedVectorGraph& graph, std::span<const float> query,
                               std::span<const ann::search::GraphHit> hits, Admission admission)
    : graph_(graph),
      int8_(graph.space.kind == ann::GraphSpace::Kind::Int8),
      scorer_(graph.metric_kind, query),
      hits_(hits),
      admission_(admission) {}

// A hit is consumed as soon as it is read, so calls after the end keep returning nothing. Inside
// the switch, continue skips to the next hit while break goes on to the scoring.
StorageResult<std::optional<ann::ScoredVectorHit>> GraphHitMapper::next() {
    while (at_ < hits_.size()) {
        const ann::search::GraphHit h = hits_[at_++];
        if (h.ordinal >= graph_.point_count()) {
            return err(StorageError::invariant("vector graph hit ordinal " + std::to_string(h.ordinal) +
                                               " is outside the " +
                                               std::to_string(graph_.point_count()) + " points"));
        }
        const NodeId& id = graph_.ids[h.ordinal];
        switch (admission_.kind) {
            case Admission::Kind::KeepAll: break;
            case Admission::Kind::AllowedBitmap: {
                const size_t word = h.ordinal / 64;
                if (word >= admission_.allowed->size() ||
                    ((*admission_.allowed)[word] >> (h.ordinal % 64) & 1) == 0) {
                    continue;
                }
                break;
            }
            case Admission::Kind::IdSet:
                if (!admission_.ids->contains(id)) continue;
                break;
        }
        float score;
        if (int8_) {
            // decode_vector_graph accepts int8 rows for the cosine metric only, where a distance
            // of 0.25 means a score of 0.75.
            score = 1.0f - h.distance;
        } else {
            if (graph_.space.kind == ann::GraphSpace::Kind::Int8 ||
                h.ordinal >= graph_.space.f32.count) {
                return err(StorageError::invariant("non-int8 navigation must retain f32 vectors"));
            }
            score = static_cast<float>(scorer_.score(graph_.space.f32.row(h.ordinal)));
        }
        return std::optional<ann::ScoredVectorHit>(ann::ScoredVectorHit{id, score});
    }
    return std::optional<ann::ScoredVectorHit>();
}

namespace {

// Score order under the IEEE total order: ascending for euclidean, descending otherwise; the
// sort is stable, so equal scores keep the navigation order.
void sort_results(std::vector<ann::ScoredVectorHit>& hits, ann::Metric metric) {
    const bool ascending = metric != ann::Metric::Cosine && metric != ann::Metric::Dot;
    auto before = [ascending](const ann::ScoredVectorHit& a, const ann::ScoredVectorHit& b) {
        // Integer keys give even a NaN score a definite place, so before stays a strict weak
        // ordering; comparing the floats with < would not ensure that.
        const int32_t ka = ann::search::total_order_key(a.score);
        const int32_t kb = ann::search::total_order_key(b.score);
        return ascending ? ka < kb : ka > kb;
    };
    if (hits.size() < 2) return;
    if (hits.size() > 20) {
        korvel::stable_sort(hits.begin(), hits.end(), before);
        return;
    }
    for (size_t i = 1; i < hits.size(); ++i) {
        ann::ScoredVectorHit h = hits[i];
        size_t j = i;
        // Moves h only past strictly worse hits, which keeps equal scores in order. Descending
        // 0.9, 0.5, 0.7: the 0.7 passes 0.5 and stops behind 0.9.
        for (; j > 0 && before(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
        hits[j] = h;
    }
}

StorageResult<std::vector<ann::ScoredVectorHit>> search_common(const LoadedVectorGraph& g,
                                                               std::span<const float> query,
                                                               size_t k, size_t ef,
                                                               Admission admission) {
    const size_t points = g.point_count();
    const size_t k1 = std::min(k, points);
    std::vector<ann::ScoredVectorHit> out;
    if (k1 == 0 || query.size() != g.dim) return out;
    // With 1000 points, k = 10 and ef = 64 the list length is 64; with k = 100 it is 100, and with
    // only 50 points it is 50.
    const size_t list = std::min(points, std::max(ef, k1));
    std::vector<float> extended;
    std::span<const float> navigation = query;
    if (g.mips) {
        // The zero matches the component that mips_rows added to each row. The span is taken after
        // push_back, which may move the buffer, and extended must outlive the search.
        extended.assign(query.begin(), query.end());
        extended.push_back(0.0f);
        navigation = extended;
    }
    const auto hits = KORVEL_TRY(
        ann::search::beam_search(g.adjacency, g.entry, list, list, g.space, navigation));
    GraphHitMapper mapper(g, query, hits, admission);
    while (true) {
        auto next = KORVEL_TRY(mapper.next());
        if (!next) break;
        out.push_back(*next);
    }
    // Sorting comes before the cut because navigation order need not be score order: a dot graph
    // is walked in the cosine space, so a hit past the first k1 may score higher than one within
    // them.
    sort_results(out, g.metric_kind);
    if (out.size() > k1) out.resize(k1);
    return out;
}

}  // namespace

StorageResult<std::vector<ann::ScoredVectorHit>> search_graph_unrestricted(
    const LoadedVectorGraph& graph, std::span<const float> query, size_t k, size_t ef) {
    return search_common(graph, query, k, ef, Admission{});
}

StorageResult<std::vector<ann::ScoredVectorHit>> search_graph(const LoadedVectorGraph& graph,
                                                              std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              const std::set<NodeId>& ids) {
    if (ids.empty()) return std::vector<ann::ScoredVectorHit>{};
    return search_common(graph, query, k, ef, Admission{Admission::Kind::IdSet, nullptr, &ids});
}

StorageResult<std::optional<NativeFilteredHits>> search_graph_with_native_filters(
    const LoadedVectorGraph& graph, std::span<const float> query, size_t k, size_t ef,
    std::span<const NativeFilterTerm> filters) {
    using Out = std::optional<NativeFilteredHits>;
    if (filters.empty() || graph.filters.empty()) return Out();
    const size_t points = graph.point_count();
    const size_t words = (points + 63) / 64;
    // Unset means that no filter was answered, which is not the same as a bitmap of zeros, where
    // filters were answered and no point passed.
    std::optional<std::vector<uint64_t>> running;
    std::vector<uint64_t> cur;
    for (const NativeFilterTerm& f : filters) {
        const auto property = graph.filters.find(f.property);
        if (property == graph.filters.end()) continue;
        cur.assign(words, 0);
        bool answered = true;
        for (const Value& v : f.values) {
            std::string key;
            if (const auto* s = v.get_if<std::string>()) {
                key = "s:" + *s;
            } else if (const auto* b = v.get_if<bool>()) {
                key = *b ? "b:1" : "b:0";
            } else {
                answered = false;  // this filter cannot be answered here: it does not restrict
                break;
            }
            const auto posting = property->second.find(key);
            // No posting means that the graph lists no point with this value, so it adds nothing;
            // a filter whose values are all absent leaves cur at zero and rejects every point.
            if (posting == property->second.end()) continue;
            const FilterPosting& p = posting->second;
            if (p.kind == FilterPosting::Kind::Dense) {
                const size_t n = std::min(p.words.size(), words);
                for (size_t i = 0; i < n; ++i) cur[i] |= p.words[i];
            } else {
                for (uint32_t o : p.ordinals) {
                    if (o < points) cur[o / 64] |= uint64_t{1} << (o % 64);
                }
            }
        }
        if (!answered) continue;
        if (!running) {
            running = cur;
        } else {
            // Values within one filter are joined by or, filters by and: points {1, 2, 3} and then
            // {0, 1, 2} leave {1, 2}.
            for (size_t i = 0; i < words; ++i) (*running)[i] &= cur[i];
        }
        if (std::all_of(running->begin(), running->end(), [](uint64_t w) { return w == 0; })) break;
    }
    if (!running) return Out();
    uint64_t allowed = 0;
    for (uint64_t w : *running) allowed += static_cast<uint64_t>(std::popcount(w));
    if (allowed == 0) return Out(NativeFilteredHits{{}, 0});
    // The admission borrows running, which lives until the search returns. allowed counts passing
    // points in the whole graph, so it can exceed the number of hits.
    auto hits = KORVEL_TRY(search_common(
        graph, query, k, ef, Admission{Admission::Kind::AllowedBitmap, &*running, nullptr}));
    return Out(NativeFilteredHits{std::move(hits), allowed});
}

}  // namespace korvel::sst::vector
