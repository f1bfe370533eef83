// Distance kernels of the nearest-neighbour graphs and the exact score of a vector hit.
// Every sum runs from the first component to the last, one rounded addition at a time, starting
// at -0.0: the bits of each result are part of the contract, so nothing here may reassociate or
// fuse (this library is built with contraction off). The batch forms compute several rows at
// once, one SIMD lane per row, and give exactly the bits of the one-row kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"

namespace korvel::ann {

// The metric of a loaded graph (one byte). exact_score treats every value but 0 and 1 as
// euclidean.
enum class Metric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

// Equal-length f32 rows, row-major: row i is values[i*width, (i+1)*width).
struct F32Rows {
    std::vector<float> values;
    size_t width = 0;
    size_t count = 0;

    std::span<const float> row(size_t i) const { return {values.data() + i * width, width}; }
};

// Int8 rows: component j of row i stands for codes[i*width + j] * scales[i].
struct Int8Rows {
    std::vector<int8_t> codes;
    std::vector<float> scales;
    size_t width = 0;

    size_t count() const { return scales.size(); }
    std::span<const int8_t> row(size_t i) const { return {codes.data() + i * width, width}; }
};

// The navigation space of a graph: its rows and the kernel that measures them. `row_norms`
// holds what each row contributes to every cosine distance (space::f32_row_norms or
// space::int8_row_norms), computed once so a search only sums the dot products.
struct GraphSpace {
    enum class Kind : uint8_t { Cosine, Euclidean, Int8 };
    Kind kind = Kind::Cosine;
    F32Rows f32;    // Cosine and Euclidean
    Int8Rows int8;  // Int8
    std::vector<float> row_norms;

    size_t count() const { return kind == Kind::Int8 ? int8.count() : f32.count; }
};

// The hit of every vector search.
struct ScoredVectorHit {
    NodeId id;
    float score = 0.0f;
    friend bool operator==(const ScoredVectorHit&, const ScoredVectorHit&) = default;
};

namespace space {

// Sequential f32 sum of x[i]^2 (the empty sum is -0.0).
float sum_of_squares(std::span<const float> x);
// sqrt of sum_of_squares; an empty list keeps the empty sum (no square root).
float norm(std::span<const float> x);

// 1 - clamp(dot(q, v) / (|q| |v|), -1, 1) over the common length; when |q| |v| is zero, 0 if
// every component of both is zero and 1 otherwise. An ordinal outside the rows is an invariant
// error (the callers pass ordinals of a validated graph).
StorageResult<float> cosine_distance(const F32Rows& rows, std::span<const float> query,
                                     uint32_t ordinal);
// sqrt of the sum of (q[i] - v[i])^2 over the common length; -0.0 when that length is 0.
StorageResult<float> euclidean_distance(const F32Rows& rows, std::span<const float> query,
                                        uint32_t ordinal);
// 1 - clamp(scale * dot(codes, q) / (sqrt(|q|^2) * |codes| * scale)); when that denominator is
// zero, 0 if both |codes| * scale and |q|^2 are zero and 1 otherwise.
StorageResult<float> int8_cosine_distance(const Int8Rows& rows, std::span<const float> query,
                                          uint32_t ordinal);

// The f64 score of one row over widened components: cosine similarity (unclamped; 0 when
// either norm is zero or the query is empty), dot product, or euclidean distance for any other
// metric value (-0.0 when the common length is 0).
double exact_score(Metric metric, std::span<const float> row, std::span<const float> query);

// exact_score against one query for many rows, the query's own sum of squares computed once:
// the same bits as exact_score. The query must outlive it.
class ExactScorer {
public:
    ExactScorer(Metric metric, std::span<const float> query);
    double score(std::span<const float> row) const;

private:
    Metric metric_;
    std::span<const float> query_;
    double query_squares_ = 0.0;
};

// The vector units the batch forms below may use at most: every level gives the same bits, and
// tests run each level on one machine. The widest one the processor has is the default.
enum class Simd : uint8_t { Plain, Avx2, Avx512 };
void limit_simd(Simd widest);

// exact_score of `count` consecutive rows of `width` components starting at `rows`, into
// out[0, count): the same bits as one call per row.
void exact_scores(Metric metric, const float* rows, size_t width, size_t count,
                  std::span<const float> query, double* out);

// |codes| * scale: the f32 square root of the codes' sequential sum of squares (an empty row
// keeps the empty sum), times the scale.
float int8_norm(std::span<const int8_t> codes, float scale);

// Row norms for GraphSpace::row_norms: norm() of each f32 row; |codes| * scale of each int8
// row (the f32 square root of the codes' sum of squares, times the scale).
std::vector<float> f32_row_norms(const F32Rows& rows);
std::vector<float> int8_row_norms(const Int8Rows& rows);

// A query bound to a space: computes the distances of `count` ordinals into out[0, count) with
// the kernel of the space's kind, bit for bit as the one-row kernels. The space and the query
// must outlive it. An ordinal outside the space is an invariant error.
class BoundQuery {
public:
    BoundQuery(const GraphSpace& space, std::span<const float> query);
    StorageResult<void> distances(const uint32_t* ordinals, size_t count, float* out) const;

private:
    const GraphSpace& space_;
    std::span<const float> query_;
    float query_norm_ = 0.0f;     // cosine: norm(query)
    float query_squares_ = 0.0f;  // int8: sum_of_squares(query)
};

}  // namespace space
}  // namespace korvel::ann
