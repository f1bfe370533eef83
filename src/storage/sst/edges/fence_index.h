// The fence index section: every stride-th key with its byte position in the key-id section,
// so a key search narrows to one window of at most stride keys.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"

namespace korvel {

struct FenceEntry {
    NodeId key;
    uint64_t position = 0;  // key ordinal x 16
};

struct FenceIndex {
    uint32_t stride = 0;
    std::vector<FenceEntry> entries;

    // Checks only the two length rules; the section's checksum was verified by the caller.
    static StorageResult<FenceIndex> decode(std::string_view bytes);
    // The window [start, end) of key ordinals that holds `probe` if present; `default_end`
    // (the table's key_count) closes the last window.
    static std::pair<uint64_t, uint64_t> locate(const std::vector<FenceEntry>& entries,
                                                const NodeId& probe, uint64_t default_end);
};

}  // namespace korvel
