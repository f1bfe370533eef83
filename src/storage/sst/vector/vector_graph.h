// Single-object nearest-neighbour graphs ("KORVVG03", and "KORVVG04" with filter postings): a
// flat graph stored with its vectors. The engine only reads them; decode_vector_graph checks
// every field and builds the read-only graph that the searches share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ann/search.h"
#include "ann/space.h"
#include "core/error.h"
#include "core/node_id.h"

namespace korvel::sst::vector {

inline constexpr std::string_view kVectorGraphMagicV3 = "KORVVG03";
inline constexpr std::string_view kVectorGraphMagicV4 = "KORVVG04";

// The points holding one filter value: ascending ordinals, or a bitmap (ordinal i is bit i%64
// of word i/64; missing trailing words are zero).
struct FilterPosting {
    enum class Kind : uint8_t { Sparse, Dense };
    Kind kind = Kind::Sparse;
    std::vector<uint32_t> ordinals;  // Sparse
    std::vector<uint64_t> words;     // Dense
};

// Property name -> value key ("s:" + text, "b:0", "b:1") -> posting, keys in byte order.
using FilterPostings = std::map<std::string, std::map<std::string, FilterPosting>>;

struct LoadedVectorGraph {
    std::string metric;  // as stored: "cosine", "dot", "dot-mips" or "euclidean"
    std::vector<NodeId> ids;  // the node of each ordinal; the point count is its size
    ann::FlatAdjacency adjacency;
    uint32_t entry = 0;
    // Rows as stored, except that a dot-mips graph's rows carry one more component that gives
    // every row the same norm.
    ann::GraphSpace space;
    FilterPostings filters;  // empty for version 3
    uint32_t dim = 0;
    bool mips = false;
    ann::Metric metric_kind = ann::Metric::Cosine;

    size_t point_count() const { return ids.size(); }
};

// Checks the whole object and builds the graph. Every refusal is an invariant error naming the
// failed check; nothing is half loaded. Reads nothing but `object`.
StorageResult<LoadedVectorGraph> decode_vector_graph(std::string_view object);

}  // namespace korvel::sst::vector
