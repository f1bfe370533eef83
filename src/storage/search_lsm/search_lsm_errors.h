// The two errors of the search store's catalog: a barrier object that cannot be written, read or
// matched, and a broken rule of a search state. Callers put the display text into their own
// message and decide what the failure means (refuse a flush, abandon a compaction, fall back).
#pragma once

#include <cstdint>
#include <string>

namespace korvel::search_lsm {

struct SearchLsmBarrierError {
    std::string message;
    // "search LSM compatibility barrier: {message}"
    std::string display() const { return "search LSM compatibility barrier: " + message; }
    friend bool operator==(const SearchLsmBarrierError&, const SearchLsmBarrierError&) = default;
};

struct SearchLsmInvariantError {
    std::string index_name;
    std::string message;
    uint8_t invariant = 0;  // which numbered rule broke
    // "search LSM invariant {invariant} failed for '{index_name}': {message}"
    std::string display() const {
        return "search LSM invariant " + std::to_string(invariant) + " failed for '" + index_name + "': " + message;
    }
    friend bool operator==(const SearchLsmInvariantError&, const SearchLsmInvariantError&) = default;
};

}  // namespace korvel::search_lsm
