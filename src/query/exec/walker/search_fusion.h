// Merging the two ranked hit lists of a hybrid search (dense first, sparse second) into one:
// by reciprocal rank, or by a weighted sum of scores normalised per list. Every distinct node
// gets one entry; the result is ordered by fused score descending under the IEEE 754 total
// order, equal scores by NodeId ascending. Nothing is cut: the caller takes what it needs.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/text/top_k.h"

namespace korvel::hybrid {

using text::SearchHit;

// Each entry adds 1 / ((rank + 1) + rrf_k), ranks from 0; an entry's own score is not used.
std::vector<SearchHit> fuse_rrf(std::span<const SearchHit> dense, std::span<const SearchHit> sparse, double rrf_k);

// Each entry adds weight x (s - last) / (first - last) of its list, or weight x 1.0 when the
// list's first and last scores are equal: the best entry of a list maps to 1, its worst to 0,
// whichever way the list's scores run.
std::vector<SearchHit> fuse_linear(std::span<const SearchHit> dense, std::span<const SearchHit> sparse,
                                   double dense_weight, double sparse_weight);

// The accumulator drained in NodeId order, then stably sorted by score descending.
std::vector<SearchHit> sorted_by_score(std::map<NodeId, double> accumulated);

}  // namespace korvel::hybrid
