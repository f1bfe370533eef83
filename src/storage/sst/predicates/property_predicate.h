// Row-group pruning by a scan's property filter terms: whether a column chunk, by its
// statistics, may hold a row that satisfies a term. The terms themselves and their evaluation
// on stored values live in core/property_predicate.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/property_predicate.h"
#include "core/stat_scalar.h"

namespace korvel {

// The statistics of one property column chunk as pruning sees them.
struct ChunkStats {
    std::string column;  // the property name the chunk belongs to
    std::optional<StatScalar> min;
    std::optional<StatScalar> max;
    uint64_t null_count = 0;  // 0 when the file does not record it
};

namespace nodes {
// Different kinds are incomparable; floats with a NaN on either side compare Equal; texts and
// bytes bytewise, a proper prefix first.
Ordering compare_stat_scalar(const StatScalar& a, const StatScalar& b);
// Smallest and largest element of a non-empty list; none when two elements are incomparable.
std::optional<std::pair<StatScalar, StatScalar>> scalar_list_bounds(const std::vector<StatScalar>& list);
}  // namespace nodes

namespace predicates {
// False only when no row of the chunk can satisfy the term.
bool may_match_chunk(const PropertyPredicate& p, const ChunkStats& stats);
// Every name of `names` is in `sorted` (ascending byte order).
bool all_filter_properties_present(const std::vector<std::string>& names,
                                   const std::vector<std::string>& sorted);
}  // namespace predicates

}  // namespace korvel
