// Term frequencies of the exact full-text scan: term text to its count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {

struct TermCounts {
    std::unordered_map<std::string, uint32_t> counts;

    // One more occurrence of `term`; a count at 4294967295 stays there rather than wrapping.
    void add(std::string_view term);
};

}  // namespace korvel
