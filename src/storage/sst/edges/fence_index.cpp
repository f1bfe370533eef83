/*
 * Parses the fence section into entries, then binary-searches them for the key ordinals a probe
 * can lie in; locate relies on ascending keys, which decode does not check.
 */
#include "storage/sst/edges/fence_index.h"

#include <cstring>
#include <string>

#include "storage/sst/edges/edge_format.h"

namespace korvel {

StorageResult<FenceIndex> FenceIndex::decode(std::string_view b) {
    if (b.size() < 8)
        return err(edges::corrupt("fence index header truncated (" + std::to_string(b.size()) + " bytes)"));
    FenceIndex f;
    f.stride = static_cast<uint32_t>(le::load_n(b.data(), 4));
    const uint64_t count = le::load_n(b.data() + 4, 4);
    // A 32-bit count cannot overflow this sum, and the exact match bounds the resize and reads
    // below.
    const uint64_t want = 8 + 24 * count;
    if (b.size() != want)
        return err(edges::corrupt("fence index size mismatch: expected " + std::to_string(want) + ", got " +
                                  std::to_string(b.size())));
    f.entries.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        const char* p = b.data() + 8 + 24 * i;
        std::memcpy(f.entries[i].key.bytes.data(), p, 16);
        f.entries[i].position = le::load_n(p + 16, 8);
    }
    return f;
}

std::pair<uint64_t, uint64_t> FenceIndex::locate(const std::vector<FenceEntry>& e, const NodeId& probe,
                                                 uint64_t default_end) {
    if (e.empty()) return {0, default_end};
    size_t base = 0, size = e.size();
    // Ends with base at the last key not above the probe, or 0 if none.
    while (size > 1) {
        size_t mid = base + size / 2;
        if (e[mid].key <= probe) base = mid;
        size -= size / 2;
    }
    size_t b = base + (e[base].key <= probe ? 1 : 0);
    // A probe below the first key gives b = 0 and an empty window; positions 0, 4096, 8192 with b
    // = 2 give [256, 512).
    uint64_t start = e[(b > 0 ? b : 1) - 1].position >> 4;
    uint64_t end = b < e.size() ? e[b].position >> 4 : default_end;
    return {start, end};
}

}  // namespace korvel
