// In- and out-degrees of a projection: adjacency entries, not weights, so parallel edges count
// once each and a self-loop entry counts once on each side.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/algo/deadline.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

struct Degrees {
    std::vector<uint64_t> in;   // aligned with Projection::nodes()
    std::vector<uint64_t> out;
};

// None when the query deadline passed.
std::optional<Degrees> degree(const Projection& projection, const Deadline& deadline);

}  // namespace korvel::algo
