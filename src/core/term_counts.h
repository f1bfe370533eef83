// Term frequencies of the exact full-text scan: term text to its count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {

struct TermCounts {
    // Probed with views: counting a repeated token builds no string.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> counts;

    // One more occurrence of `term`; a count at 4294967295 stays there rather than wrapping.
    void add(std::string_view term);
    // The count of `term`, 0 when absent.
    uint32_t count(std::string_view term) const;
};

}  // namespace korvel
