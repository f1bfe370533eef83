// The structural checks of an opened node property pages object: the catalog decoder and the
// page-index entry check (header and footer checks are members of their records). Every failure
// is Corrupted at "<node-property-pages>".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sst/node_props/format.h"

namespace korvel {

// The decoded catalog, in file order (= ascending name order).
struct NodePropertyCatalog {
    std::vector<NodePropertyCatalogEntry> entries;

    // Decodes `header.property_count` entries from the catalog bytes: reserved bytes, names,
    // order, ranges and the running totals against the header.
    static StorageResult<NodePropertyCatalog> decode(std::string_view bytes,
                                                     const NodePropertyHeader& header,
                                                     uint64_t max_name_bytes);
    // The entry of `name` (binary search), or nullptr.
    const NodePropertyCatalogEntry* find(std::string_view name) const;
};

namespace property_pages {
// One page-index entry at `position` within its property, against its catalog entry, the
// previous entry of the same property (nullptr for the first) and the payload section.
StorageResult<void> check_page_ranges(const NodePropertyPageIndexEntry& entry,
                                      uint32_t property_index, uint64_t position,
                                      const NodePropertyPageIndexEntry* previous,
                                      uint64_t payload_length, uint64_t max_page_bytes);

// Consecutive page groups for one payload read each: [begin, end) positions, each group fewer
// than 17 pages and within max_page_bytes of stored bytes (a group always takes one page).
std::vector<std::pair<size_t, size_t>> page_groups(const std::vector<NodePropertyPageIndexEntry>& pages,
                                                   uint64_t max_page_bytes);
}  // namespace property_pages

}  // namespace korvel
