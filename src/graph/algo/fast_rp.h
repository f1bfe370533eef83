// FastRP node embeddings: a sparse random projection per node from a seeded counter-based
// generator, then degree-scaled averaging over neighbours, the steps summed with the iteration
// weights. All arithmetic is in 32-bit floats in a fixed order, so two runs over the same
// projection and options are bit-identical.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "graph/algo/deadline.h"
#include "graph/algo/options.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

// The output function of SplitMix64 (wrapping arithmetic).
uint64_t mix64(uint64_t x);

// The embeddings, one row of `dimension` floats per node of Projection::nodes(), laid out
// row after row.
struct Embeddings {
    uint64_t dimension = 0;
    std::vector<float> values;
};

// Refuses, before allocating, a size that overflows or that the machine cannot hold, naming
// `dimension` and the bytes it needs. The inner optional is empty when the query deadline passed
// before a propagation step.
ExecResult<std::optional<Embeddings>> fast_rp(const Projection& projection, const FastRpOptions& options,
                                              const Deadline& deadline);

}  // namespace korvel::algo
