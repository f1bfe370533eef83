/*
 * Cross-checks the parts of a node property object against one another. The header's sections must
 * fill the object without gaps, the footer must agree with the header, and the catalog and page
 * index must cover their sections in order. Catalog decoding measures its running sums against
 * header totals, so the header is the reference for the other parts. Page index entries are
 * checked one at a time, each against its predecessor within the same property. Lookup by name and
 * the grouping of pages for reads then build on the order and contiguity that these checks demand.
 */
#include "storage/sst/node_props/validate.h"

#include <algorithm>
#include <limits>

#include "core/hash.h"
#include "core/utf8.h"

namespace korvel {

using node_property_pages::corrupt;

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// a + b into `out`; false on overflow.
bool checked_add(uint64_t a, uint64_t b, uint64_t& out) {
    // The test compares with the room left above `b`, because a + b itself would wrap. With b =
    // 10, `a` may be at most kU64Max - 10. `out` keeps its old value on overflow.
    if (a > kU64Max - b) return false;
    out = a + b;
    return true;
}
}  // namespace

StorageResult<void> NodePropertyHeader::validate_sections(uint64_t object_length,
                                                          const NodePropertyLimits& limits) const {
    // The configured ceilings come before the layout checks, so an oversized object is reported
    // with the limit it exceeds.
    if (property_count > limits.max_properties)
        return err(corrupt("node property count " + std::to_string(property_count) +
                           " exceeds configured ceiling " + std::to_string(limits.max_properties)));
    if (catalog_length > limits.max_catalog_bytes)
        return err(corrupt("node property catalog length " + std::to_string(catalog_length) +
                           " exceeds configured ceiling " + std::to_string(limits.max_catalog_bytes)));
    auto not_exact = [] { return err(corrupt("node property sections are not exact and contiguous")); };
    uint64_t end = 0;
    // Each section has to start where the one before it ends, in the order header, catalog, index,
    // payload, footer, end of object. `end` carries that boundary along, so a gap fails just as an
    // overlap does. A catalog of 200 bytes, for instance, forces index_offset to be kHeaderLen +
    // 200.
    if (catalog_offset != npp::kHeaderLen) return not_exact();
    if (index_length != npp::kIndexEntryLen * page_count) return not_exact();
    if (!checked_add(npp::kHeaderLen, catalog_length, end)) return err(corrupt("node property catalog end overflows"));
    if (index_offset != end) return not_exact();
    if (!checked_add(index_offset, index_length, end)) return err(corrupt("node property index end overflows"));
    if (payload_offset != end) return not_exact();
    if (!checked_add(payload_offset, payload_length, end)) return err(corrupt("node property payload end overflows"));
    if (footer_offset != end) return not_exact();
    if (footer_length != npp::kFooterLen) return not_exact();
    if (!checked_add(footer_offset, npp::kFooterLen, end)) return err(corrupt("node property footer end overflows"));
    if (object_length != end) return not_exact();
    if (cell_count > 0) {
        if (property_count == 0) return err(corrupt("node property empty/non-empty section accounting disagrees"));
        if (index_length == 0 || payload_length == 0)
            return err(corrupt("non-empty node property object has an empty required section"));
    } else {
        const bool all_empty = catalog_length == 0 && index_length == 0 && payload_length == 0;
        // Without cells, the one accepted shape is zero properties with all three sections empty.
        // A disagreement between the two fails here. Properties that come with section bytes but
        // no cells agree in this test (both sides false) and are refused by the next one.
        if (all_empty != (property_count == 0))
            return err(corrupt("node property empty/non-empty section accounting disagrees"));
        if (property_count > 0)
            return err(corrupt("non-empty node property object has an empty required section"));
    }
    return {};
}

// Ties the footer to one header and one object length by comparing its copies of identity,
// checksums, digest and counts. The section checksums are compared as recorded values; no section
// bytes are read here, so a match says nothing about the contents of the sections.
StorageResult<void> NodePropertyFooter::check_binding(const NodePropertyHeader& h,
                                                      uint32_t stored_header_crc32,
                                                      uint64_t object_length_actual) const {
    const bool bound = object_uuid == h.object_uuid && header_crc32 == stored_header_crc32 &&
                       catalog_crc32 == h.catalog_crc32 && index_crc32 == h.index_crc32 &&
                       payload_crc32 == h.payload_crc32 && header_digest == h.digest() &&
                       object_length == object_length_actual && property_count == h.property_count &&
                       page_count == h.page_count && node_count == h.node_count;
    if (!bound) return err(corrupt("node property footer does not bind the header and object"));
    return {};
}

// Walks the bytes with `cursor`, each entry being a fixed part followed directly by its name. The
// first bad entry ends the decode, and no partial catalog is returned.
StorageResult<NodePropertyCatalog> NodePropertyCatalog::decode(std::string_view bytes,
                                                               const NodePropertyHeader& h,
                                                               uint64_t max_name_bytes) {
    NodePropertyCatalog cat;
    const uint64_t len = bytes.size();
    // Every entry takes at least 93 bytes, so the bytes present cap the list.
    cat.entries.reserve(static_cast<size_t>(std::min<uint64_t>(h.property_count, len / 93)));
    uint64_t cursor = 0, index_end = 0, cells = 0;
    uint32_t pages = 0;
    auto invalid = [] { return err(corrupt("node property catalog order, identity, or range is invalid")); };
    for (uint32_t i = 0; i < h.property_count; ++i) {
        uint64_t fixed_end = 0;
        if (!checked_add(cursor, npp::kCatalogEntryFixedLen, fixed_end))
            return err(corrupt("node property catalog cursor exceeds usize"));
        // This bound has to hold before the get_le calls below, which read at fixed offsets inside
        // the entry.
        if (fixed_end > len) return err(corrupt("node property catalog entry truncated"));
        const std::string_view b = bytes.substr(static_cast<size_t>(cursor));
        if (npp::get_le(b, 2, 2) != 0 || npp::get_le(b, 88, 4) != 0)
            return err(corrupt("node property catalog reserved bytes invalid"));
        const uint64_t name_len = npp::get_le(b, 0, 2);
        // name_len comes from two bytes, so it is at most 65535 and the sum cannot wrap once
        // fixed_end is known to lie within `len`.
        if (fixed_end + name_len > len) return err(corrupt("node property catalog name truncated"));
        NodePropertyCatalogEntry e;
        const std::string_view name = b.substr(npp::kCatalogEntryFixedLen, static_cast<size_t>(name_len));
        if (auto u = utf8::error_text(name)) return err(corrupt("node property name is not UTF-8: " + *u));
        if (name_len == 0 || name_len > max_name_bytes)
            return err(corrupt("node property catalog name has invalid " + std::to_string(name_len) +
                               "-byte length"));
        e.name.assign(name);
        e.property_index = static_cast<uint32_t>(npp::get_le(b, 4, 4));
        e.index_start = npp::get_le(b, 8, 8);
        e.page_count = static_cast<uint32_t>(npp::get_le(b, 16, 4));
        e.index_crc32 = static_cast<uint32_t>(npp::get_le(b, 20, 4));
        e.index_xxh3 = npp::get_le(b, 24, 8);
        e.cell_count = npp::get_le(b, 32, 8);
        e.min_node_id = npp::get_node_id(b, 40);
        e.max_node_id = npp::get_node_id(b, 56);
        e.min_ordinal = npp::get_le(b, 72, 8);
        e.max_ordinal = npp::get_le(b, 80, 8);
        // Strictly ascending names rule out duplicates and are what the binary search in find()
        // depends on. property_index has to equal the position in the catalog, and index_start has
        // to continue where the previous entry's index span ended: after a first entry with 3
        // pages, the second starts at 3 * kIndexEntryLen. Equal minimum and maximum values are
        // fine, as for a single cell.
        if ((!cat.entries.empty() && !(cat.entries.back().name < e.name)) || e.property_index != i ||
            e.page_count == 0 || e.cell_count == 0 || e.max_node_id < e.min_node_id ||
            e.min_ordinal > e.max_ordinal || e.index_start != index_end)
            return invalid();
        if (!checked_add(index_end, npp::kIndexEntryLen * e.page_count, index_end))
            return err(corrupt("node property catalog index end overflows"));
        if (index_end > h.index_length)
            return err(corrupt("node property catalog index span exceeds index section"));
        // `pages` is a 32-bit sum, so it gets its own overflow test instead of the 64-bit
        // checked_add.
        if (pages > std::numeric_limits<uint32_t>::max() - e.page_count)
            return err(corrupt("node property catalog page count overflows"));
        pages += e.page_count;
        if (!checked_add(cells, e.cell_count, cells))
            return err(corrupt("node property catalog entry count overflows"));
        cursor = fixed_end + name_len;
        cat.entries.push_back(std::move(e));
    }
    // Entries that add up to too little pass every check in the loop, so equality has to be tested
    // at the end. If the header says 5 pages and two entries hold 2 each, the loop finishes with 4
    // and the catalog is refused here. With a property count of zero, only empty bytes and zero
    // totals pass.
    if (cursor != len || index_end != h.index_length || pages != h.page_count || cells != h.cell_count)
        return err(corrupt("node property catalog totals or trailing bytes are invalid"));
    return cat;
}

const NodePropertyCatalogEntry* NodePropertyCatalog::find(std::string_view name) const {
    // lower_bound gives the first entry not less than `name`, so the equality test below is
    // needed: with entries "age" and "name", a search for "city" lands on "name" and yields
    // nullptr. The returned pointer refers into `entries` and is valid only while that vector is
    // unchanged.
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const NodePropertyCatalogEntry& e, std::string_view n) {
                                   return std::string_view(e.name) < n;
                               });
    if (it == entries.end() || it->name != name) return nullptr;
    return &*it;
}

namespace property_pages {

StorageResult<void> check_page_ranges(const NodePropertyPageIndexEntry& e, uint32_t property_index,
                                      uint64_t position, const NodePropertyPageIndexEntry* prev,
                                      uint64_t payload_length, uint64_t max_page_bytes) {
    if (position >= (uint64_t{1} << 32)) return err(corrupt("node property page ordinal exceeds u32"));
    uint64_t end = 0;
    if (!checked_add(e.payload_offset, e.stored_length, end))
        return err(corrupt("node property page payload end overflows"));
    // decoded_length must have room for the page header and one row head per row, which keeps
    // row_count from claiming more rows than the page can hold. Compression 0 requires equal
    // stored and decoded lengths. The page size ceiling applies to both lengths.
    const bool valid =
        e.row_count > 0 && e.property_index == property_index && e.page_index == position &&
        !(e.last_node_id < e.first_node_id) && e.stored_length > 0 &&
        e.first_ordinal <= e.last_ordinal &&
        e.decoded_length >= npp::kPageHeaderLen + npp::kRowHeadLen * e.row_count &&
        e.decoded_length <= max_page_bytes && e.stored_length <= max_page_bytes &&
        end <= payload_length && (e.compression != 0 || e.stored_length == e.decoded_length);
    if (!valid) return err(corrupt("node property page index entry " + std::to_string(position) + " is invalid"));
    if (prev) {
        uint64_t prev_end = 0;
        if (!checked_add(prev->payload_offset, prev->stored_length, prev_end))
            return err(corrupt("node property previous payload end overflows"));
        // Node ids and ordinals both have to rise strictly from page to page, and payloads have to
        // touch: after a page at offset 0 with 100 stored bytes, the next one starts at 100. For a
        // first entry there is no required starting offset here, just the bound on its end.
        if (!(prev->last_node_id < e.first_node_id) || e.payload_offset != prev_end ||
            !(prev->last_ordinal < e.first_ordinal))
            return err(corrupt("node property page ranges overlap or payload is not contiguous"));
    }
    return {};
}

std::vector<std::pair<size_t, size_t>> page_groups(const std::vector<NodePropertyPageIndexEntry>& pages,
                                                   uint64_t max_page_bytes) {
    std::vector<std::pair<size_t, size_t>> groups;
    size_t i = 0;
    while (i < pages.size()) {
        const size_t begin = i;
        // The first page of a group is taken without a size test, so the outer loop advances even
        // when that page alone is above max_page_bytes.
        uint64_t sum = pages[i].stored_length;
        ++i;
        while (i < pages.size() && i - begin < npp::kPageGroupMax) {
            // The sum saturates instead of wrapping, since a wrapped small total would wrongly
            // fit. With stored lengths 40, 50 and 30 and a maximum of 100, the first group stops
            // at 90 because 120 is too much, giving [0, 2) and [2, 3).
            const uint64_t next = sum > kU64Max - pages[i].stored_length ? kU64Max : sum + pages[i].stored_length;
            if (next > max_page_bytes) break;
            sum = next;
            ++i;
        }
        groups.emplace_back(begin, i);
    }
    return groups;
}

}  // namespace property_pages
}  // namespace korvel
