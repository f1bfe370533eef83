// Checks of a delta build's context that the text and vector builders share.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "storage/manifest/search_segment.h"

namespace korvel::search_delta {

// A delta covers at least one event range; each is non-empty, and they ascend without overlap.
inline bool event_ranges_are_ordered(std::span<const SearchEventRange> ranges) {
    if (ranges.empty()) return false;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (!(ranges[i].start < ranges[i].end) || (i > 0 && ranges[i].start < ranges[i - 1].end)) return false;
    }
    return true;
}

// Sorts and de-duplicates the names; false when one is empty (it would sort first).
inline bool normalize_property_names(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names.empty() || !names.front().empty();
}

}  // namespace korvel::search_delta
