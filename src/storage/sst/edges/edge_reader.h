// EdgeSstReader: an edge table held whole in memory, validated completely once at open
// (header, footer, mandatory sections, every non-property section's XXH3-64, the page checksum
// directory, the binding, the fence index and the offsets walk), then read without further
// whole-object checks. Immutable after open; share it freely between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/property_pages.h"

namespace korvel {

struct EdgeScanRow {
    NodeId key;
    NodeId partner;
    uint64_t lsn = 0;
    bool tombstone = false;
    bool operator==(const EdgeScanRow&) const = default;
};

struct KeyEdgeRows {
    std::vector<NodeId> partners;   // ascending
    std::vector<uint64_t> lsns;     // one per partner
    std::vector<uint8_t> tombstones;  // one per partner, 0 or 1
    uint64_t first_edge = 0;
    bool operator==(const KeyEdgeRows&) const = default;
};

class EdgeSstReader {
public:
    static StorageResult<std::shared_ptr<const EdgeSstReader>> open(SharedBytes bytes);

    // The first section of `kind` named `name` (any name when empty). Property sections are
    // verified (window and XXH3-64) on every call; the others were verified at open.
    StorageResult<std::string_view> section_slice(uint16_t kind, std::string_view name = {}) const;
    // The key's ordinal among the key ids, or none.
    StorageResult<std::optional<uint64_t>> find_key(const NodeId& key) const;
    // Every edge of one key, or none when the key is absent.
    StorageResult<std::optional<KeyEdgeRows>> read_edge_rows(const NodeId& key) const;
    // Every edge of the table in key order, partners in block order. `between`, when set, runs
    // once per kScanRowsPerCall rows decoded (at a key boundary); its failure ends the scan.
    static constexpr uint64_t kScanRowsPerCall = 4096;
    StorageResult<std::vector<EdgeScanRow>> scan_edges(
        const std::function<StorageResult<void>()>& between = {}) const;

    const EdgeSstHeader& header() const { return header_; }
    const EdgeSstFooter& footer() const { return footer_; }
    unsigned offsets_width() const { return width_; }
    // Value i is the edge position of key i's first edge; key_count + 1 values.
    const std::vector<uint64_t>& cumulative() const { return cumulative_; }
    const std::optional<FenceIndex>& fence() const { return fence_; }
    std::string_view bytes() const { return bytes_.view(); }
    // The w-byte offsets value at byte `cursor` of the offsets section.
    StorageResult<uint64_t> offset_at(std::string_view offsets, uint64_t cursor) const;

private:
    EdgeSstReader() = default;
    StorageResult<std::string_view> bounded(const EdgeSectionEntry& e) const;

    SharedBytes bytes_;
    EdgeSstHeader header_;
    EdgeSstFooter footer_;
    unsigned width_ = 3;
    std::vector<uint64_t> cumulative_;
    std::optional<FenceIndex> fence_;
};

namespace edges {
// The offsets walk: key_count + 1 cumulative edge positions from the partner block degrees.
StorageResult<std::vector<uint64_t>> check_offsets(const EdgeSstFooter& footer, unsigned width,
                                                   std::string_view object);
}  // namespace edges

namespace EdgePropertyPages {
// One optional text per edge for the property `name`, or none when the table has no section of
// that name. Handles property pages and the older Arrow IPC streams.
StorageResult<std::optional<PropertyRows>> decode_stream(const EdgeSstReader& reader, std::string_view name);
}  // namespace EdgePropertyPages

}  // namespace korvel
