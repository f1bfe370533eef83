// Native-filter predicates of a full-text query over one version 4 segment: their canonical
// form, their lookup in the segment's filter directory, and the set of document ordinals they
// allow (the union of a predicate's value postings, intersected across predicates), held
// sparse while 8 bytes per ordinal stay below the bitmap's size and as a bitmap above.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime/read_context.h"
#include "core/value.h"
#include "storage/sst/text/v4/segment_reader.h"

namespace korvel::text_v4 {

// A document matches when its property equals any of the values (canonical: sorted in filter
// value order, without duplicates).
struct NativeFilterPredicate {
    std::string property;
    std::vector<FilterValue> values;
    friend bool operator==(const NativeFilterPredicate&, const NativeFilterPredicate&) = default;
};

// The documents a query may return from one segment.
struct FilterSet {
    enum class Kind : uint8_t { None, Sparse, Dense };
    Kind kind = Kind::None;
    std::vector<uint64_t> ordinals;  // Sparse: strictly ascending
    std::string bitmap;              // Dense: ordinal o is bit o % 8 of byte o / 8

    bool contains(uint64_t ordinal) const;
    // 8 per sparse ordinal slot, the bitmap's bytes, 0 for none.
    uint64_t modeled_bytes() const;
};

struct QueryFilterLoad {
    FilterSet set;
    uint64_t applied = 0;  // predicates whose property the segment lists
    uint64_t peak = 0;     // modeled bytes, saturating
};

// Postings read per multi-range request, with a deadline check before each.
inline constexpr size_t kFilterBatch = 64;

// The set of `predicates` over `reader`'s segment. A predicate on a property the segment does
// not list restricts nothing here (the caller filters such rows itself; see
// filter_properties_missing). `ctx` is checked before each batch.
StorageResult<QueryFilterLoad> load_query_filter(std::span<const NativeFilterPredicate> predicates,
                                                 const TextV4SegmentReader& reader, const ReadContext& ctx);

// Ascending, duplicate-free positions in `refs` (strictly ascending) of the values equal to one
// of `values`.
std::vector<size_t> match_filter_values(std::span<const FilterValueRef> refs, std::span<const FilterValue> values);

// One segment as filter_properties_missing sees it.
struct FilterCoverage {
    const std::vector<std::string>* complete_filter_properties = nullptr;  // sorted
    const std::vector<FilterPropertyRef>* filter_directory = nullptr;       // sorted by name
};
// Whether some predicate's property is missing from some segment's complete properties or its
// filter directory: the rows of such segments must then be filtered on their values.
bool filter_properties_missing(std::span<const NativeFilterPredicate> predicates,
                               std::span<const FilterCoverage> segments);

}  // namespace korvel::text_v4

namespace korvel::search_filter {

// Each value as a filter value, then sorted and de-duplicated per predicate; none when any value
// is Null, NaN, infinite, a list, a map or a vector.
std::optional<std::vector<text_v4::NativeFilterPredicate>> canonical_filter_values(
    std::span<const std::pair<std::string, std::vector<Value>>> predicates);

}  // namespace korvel::search_filter
