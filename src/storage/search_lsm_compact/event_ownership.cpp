/*
 * Reduces event ranges to a sorted list without overlaps. The prefix and suffix forms only gather
 * ranges and leave checking and merging to the one shared function, so the same rules hold for
 * both.
 */
#include "storage/search_lsm_compact/event_ownership.h"

#include <algorithm>

namespace korvel::search_lsm_compact {

StorageResult<std::vector<SearchEventRange>> rebased_event_ownership(std::vector<SearchEventRange> ranges) {
    // One empty or inverted range rejects the whole list, as does having no range at all; the
    // merge below relies on start < end.
    const bool invalid = ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [](const SearchEventRange& r) {
                             return r.start >= r.end;
                         });
    if (invalid) return err(StorageError::invariant("Search-LSM compaction prefix has no valid event ownership"));
    std::sort(ranges.begin(), ranges.end(), [](const SearchEventRange& a, const SearchEventRange& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    std::vector<SearchEventRange> out;
    for (const auto& r : ranges) {
        // Touching ranges join as well as overlapping ones: 1-4, 4-6 and 8-9 become 1-6 and 8-9.
        if (!out.empty() && r.start <= out.back().end) {
            // The maximum matters for a nested range: after 1-9, the range 2-4 must not pull the
            // end back to 4.
            out.back().end = std::max(out.back().end, r.end);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

StorageResult<std::vector<SearchEventRange>> prefix_event_ownership(std::span<const SearchSegmentRef> segments,
                                                                    std::span<const SearchEventRange> proven_empty) {
    std::vector<SearchEventRange> all;
    for (const auto& s : segments) all.insert(all.end(), s.event_ranges.begin(), s.event_ranges.end());
    all.insert(all.end(), proven_empty.begin(), proven_empty.end());
    return rebased_event_ownership(std::move(all));
}

StorageResult<std::vector<SearchEventRange>> suffix_event_ownership(std::span<const SearchSegmentRef> segments) {
    return prefix_event_ownership(segments, {});
}

}  // namespace korvel::search_lsm_compact
