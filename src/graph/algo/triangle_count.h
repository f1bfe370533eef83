// Triangles of the undirected simple graph of a projection, and each node's local clustering
// coefficient. Each edge is oriented from its lower-ranked end (smaller degree, then smaller
// position), so forward lists stay short on skewed graphs and each triangle is found once, by a
// merge of two sorted lists.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/algo/deadline.h"
#include "graph/algo/projection.h"

namespace korvel::algo {

struct TriangleCountResult {
    std::vector<uint64_t> triangles;   // aligned with Projection::nodes()
    std::vector<double> coefficients;  // aligned with Projection::nodes()
    uint64_t total = 0;
};

// None when the query deadline passed.
std::optional<TriangleCountResult> triangle_count(const Projection& projection, const Deadline& deadline);

}  // namespace korvel::algo
