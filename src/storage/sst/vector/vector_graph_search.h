// Searches of a loaded nearest-neighbour graph: unrestricted, restricted to a set of node ids,
// and restricted by equality filters answered from the graph's own postings. All three walk the
// graph with the beam search over the L = min(points, max(ef, k)) nearest points and then keep
// the admitted ones: a restriction narrows that list and never widens it, so fewer than k hits
// (even none) may come back while admitted points exist elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "ann/search.h"
#include "ann/space.h"
#include "core/error.h"
#include "core/native_filter.h"
#include "core/node_id.h"
#include "storage/sst/vector/vector_graph.h"

namespace korvel::sst::vector {

// Which navigation hits a search keeps.
struct Admission {
    enum class Kind : uint8_t { KeepAll, AllowedBitmap, IdSet };
    Kind kind = Kind::KeepAll;
    const std::vector<uint64_t>* allowed = nullptr;  // AllowedBitmap: bit i%64 of word i/64
    const std::set<NodeId>* ids = nullptr;           // IdSet
};

// Turns navigation hits into scored nodes, one admitted hit per call, in the hits' order.
// Scores: 1 - distance on an int8 graph; otherwise the exact f64 score of the graph's metric
// over the row and the query as the caller gave it, rounded to f32. Borrows all it is given.
class GraphHitMapper {
public:
    GraphHitMapper(const LoadedVectorGraph& graph, std::span<const float> query,
                   std::span<const ann::search::GraphHit> hits, Admission admission);
    // The next admitted hit, nothing at the end; an ordinal outside the graph is an invariant
    // error.
    StorageResult<std::optional<ann::ScoredVectorHit>> next();

private:
    const LoadedVectorGraph& graph_;
    bool int8_;
    ann::space::ExactScorer scorer_;
    std::span<const ann::search::GraphHit> hits_;
    size_t at_ = 0;
    Admission admission_;
};

// At most min(k, points) hits in result order (scores ascending for euclidean, descending
// otherwise, equal scores in navigation order). Empty when k is 0 or the query's length is not
// the graph's dim.
StorageResult<std::vector<ann::ScoredVectorHit>> search_graph_unrestricted(
    const LoadedVectorGraph& graph, std::span<const float> query, size_t k, size_t ef);
// As search_graph_unrestricted, keeping only nodes in `ids` (an empty set gives no hits).
StorageResult<std::vector<ann::ScoredVectorHit>> search_graph(const LoadedVectorGraph& graph,
                                                              std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              const std::set<NodeId>& ids);

struct NativeFilteredHits {
    std::vector<ann::ScoredVectorHit> hits;
    uint64_t allowed = 0;  // points passing every answered filter
};
// Answers the filters (property equals one of the values) from the graph's postings and keeps
// only the points passing all of them. Nothing when no filter can be answered here (no
// postings for its property, or a value other than a String or Boolean). No navigation when
// no point passes.
StorageResult<std::optional<NativeFilteredHits>> search_graph_with_native_filters(
    const LoadedVectorGraph& graph, std::span<const float> query, size_t k, size_t ef,
    std::span<const NativeFilterTerm> filters);

}  // namespace korvel::sst::vector
