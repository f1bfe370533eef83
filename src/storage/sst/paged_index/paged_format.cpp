/*
 * Encodes and checks the fixed parts of a paged index: its 64-byte header, its 4096-byte pages and
 * the byte ranges where they lie. On the write side, a body goes through build_page and the totals
 * through PagedIndexHeader::encode, each filling its checksum last. On the read side, decode
 * checks the header, the range functions locate pages and values, verify_page checks a page, and
 * decode_leaf or decode_internal then collects its entries. No state is kept between calls, and
 * failures come back as error results.
 */
#include "storage/sst/paged_index/paged_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/hash.h"
#include "core/little_endian.h"

namespace korvel {

// The fallback text covers a value cast from outside the enum; decode rejects such a byte before
// it asks for a name.
std::string_view paged_kind_name(PagedIndexKind kind) {
    switch (kind) {
        case PagedIndexKind::Unique: return "Unique";
        case PagedIndexKind::Equality: return "Equality";
        case PagedIndexKind::NodeLocator: return "NodeLocator";
        case PagedIndexKind::EdgePoint: return "EdgePoint";
        case PagedIndexKind::NodeRecord: return "NodeRecord";
        case PagedIndexKind::LabelMembership: return "LabelMembership";
    }
    return "Unknown";
}

bool paged_kind_is_external(PagedIndexKind kind) {
    return kind == PagedIndexKind::Equality || kind == PagedIndexKind::EdgePoint ||
           kind == PagedIndexKind::NodeRecord;
}

namespace paged_index {

// Skips bytes 44..48, where the checksum itself is stored, so the result is the same before and
// after that slot is filled. The second call continues from the first sum, making one CRC over 60
// bytes.
uint32_t header_crc(std::string_view header) {
    uint32_t c = crc32(header.substr(0, 44));
    return crc32(header.substr(48, 16), c);
}

// V1 covers only the body, so a changed type, count or next-leaf field goes unnoticed there. V2
// adds the first 12 bytes, leaving out only the checksum slot at 12..16. In both, the zero padding
// after the entries counts as body.
uint32_t page_crc(std::string_view page, bool v2) {
    if (!v2) return crc32(page.substr(kBodyOffset));
    uint32_t c = crc32(page.substr(0, 12));
    return crc32(page.substr(kBodyOffset), c);
}

StorageResult<void> v1_fallback_error(bool v2) {
    if (v2) return {};
    return err(fail("paged-index V1 has no complete integrity envelope; use the authoritative fallback"));
}

StorageResult<void> verify_page(std::string_view page, bool v2) {
    // The size must be settled first: the load at byte 12 and the slices in page_crc rely on a
    // full page.
    if (page.size() != kPageSize) return err(fail("short paged-index page"));
    if (le::load_u32(page.data() + 12) != page_crc(page, v2))
        return err(fail("paged-index page checksum mismatch"));
    return {};
}

StorageResult<std::string> build_page(bool v2, uint8_t page_type, uint32_t entry_count,
                                      uint32_t next_leaf, std::string_view body) {
    if (body.size() > kBodySize) return err(fail("paged-index page overflow"));
    std::string page;
    page.reserve(kPageSize);
    page.push_back(static_cast<char>(page_type));
    page.append(3, '\0');
    le::append_u32(page, entry_count);
    le::append_u32(page, next_leaf);
    // Holds the place of the checksum at bytes 12..16, so that the body starts at byte 16.
    le::append_u32(page, 0);
    page.append(body);
    // Padding has to come before page_crc, which covers the body up to the page's end.
    page.resize(kPageSize, '\0');
    uint32_t c = page_crc(page, v2);
    std::string crc;
    le::append_u32(crc, c);
    page.replace(12, 4, crc);
    return page;
}

StorageResult<uint32_t> read_u32_at(std::string_view bytes, uint64_t offset) {
    // Testing the offset first keeps the subtraction from wrapping. With 10 bytes and offset 8, 2
    // bytes are left and the read fails.
    if (offset > bytes.size() || bytes.size() - offset < 4) return err(fail("truncated paged-index u32"));
    return le::load_u32(bytes.data() + offset);
}

StorageResult<std::vector<LeafEntry>> decode_leaf(std::string_view page, PagedIndexKind kind,
                                                  bool v2) {
    std::vector<LeafEntry> out;
    // Reserve by what the page can hold, never by the stored count.
    out.reserve(std::min<size_t>(KORVEL_TRY(read_u32_at(page, 4)), page.size() / 4 + 1));
    // The visitor never stops early, so a cut entry anywhere fails the whole call and no partial
    // list is returned. The collected views stay valid only as long as the page bytes do.
    KORVEL_TRY(for_each_leaf_entry(page, kind, v2, [&](const LeafEntry& e) {
        out.push_back(e);
        return true;
    }));
    return out;
}

StorageResult<std::vector<InternalEntry>> decode_internal(std::string_view page) {
    std::vector<InternalEntry> out;
    // The smallest internal entry takes 6 bytes, a u16 length and a u32 child with an empty
    // separator, so a 4096-byte page reserves at most 683 slots.
    out.reserve(std::min<size_t>(KORVEL_TRY(read_u32_at(page, 4)), page.size() / 6 + 1));
    KORVEL_TRY(for_each_internal_entry(page, [&](const InternalEntry& e) {
        out.push_back(e);
        return true;
    }));
    return out;
}

StorageResult<ByteRange> header_byte_range(uint64_t base) {
    if (base > UINT64_MAX - kHeaderSize) return err(fail("paged-index header offset overflow"));
    return ByteRange{base, base + kHeaderSize};
}

// Each addition is checked before it is made. For base 0 and page 2, the start is 64 + 8192 = 8256
// and the end 12352.
StorageResult<ByteRange> page_byte_range(uint64_t base, uint32_t page_id) {
    if (base > UINT64_MAX - kHeaderSize) return err(fail("paged-index page offset overflow"));
    const uint64_t rel = static_cast<uint64_t>(page_id) * kPageSize;  // < 2^44, never overflows
    const uint64_t first = base + kHeaderSize;
    if (first > UINT64_MAX - rel) return err(fail("paged-index page offset overflow"));
    const uint64_t start = first + rel;
    if (start > UINT64_MAX - kPageSize) return err(fail("paged-index page end overflow"));
    return ByteRange{start, start + kPageSize};
}

// A zero length gives an empty range at the value's start, not an error.
StorageResult<ByteRange> external_value_range(uint64_t region_start, uint64_t offset,
                                              uint64_t length) {
    if (region_start > UINT64_MAX - offset) return err(fail("paged-index external value offset overflow"));
    const uint64_t start = region_start + offset;
    if (start > UINT64_MAX - length) return err(fail("paged-index external value end overflow"));
    return ByteRange{start, start + length};
}

}  // namespace paged_index

std::string PagedIndexHeader::encode() const {
    using namespace paged_index;
    std::string h;
    h.reserve(kHeaderSize);
    h.append(v2 ? kMagicV2 : kMagicV1);
    h.push_back(static_cast<char>(kind));
    h.append(3, '\0');
    le::append_u32(h, static_cast<uint32_t>(kPageSize));
    le::append_u32(h, root_page);
    le::append_u32(h, page_count);
    le::append_u32(h, leaf_count);
    le::append_u64(h, entry_count);
    le::append_u64(h, value_region_offset);
    le::append_u32(h, 0);
    h.append(16, '\0');
    // Runs after all 64 bytes are in place, since the sum also covers the trailing 16 zeros. A V1
    // header keeps zeros at 44..48.
    if (v2) {
        std::string crc;
        le::append_u32(crc, header_crc(h));
        h.replace(44, 4, crc);
    }
    return h;
}

StorageResult<PagedIndexHeader> PagedIndexHeader::decode(std::string_view bytes,
                                                         PagedIndexKind expected) {
    using namespace paged_index;
    if (bytes.size() < kHeaderSize) return err(fail("invalid paged-index header"));
    const std::string_view magic = bytes.substr(0, 8);
    if (magic != kMagicV1 && magic != kMagicV2) return err(fail("invalid paged-index header"));
    PagedIndexHeader h;
    h.v2 = magic == kMagicV2;
    // Checked before any field is interpreted, so a damaged V2 header reports a checksum mismatch
    // rather than a misleading kind or size error.
    if (h.v2 && le::load_u32(bytes.data() + 44) != header_crc(bytes))
        return err(fail("paged-index header checksum mismatch"));
    const uint8_t kind = static_cast<uint8_t>(bytes[8]);
    if (kind < 1 || kind > 6)
        return err(fail("paged index has unknown kind " + std::to_string(kind)));
    h.kind = static_cast<PagedIndexKind>(kind);
    if (h.kind != expected)
        return err(fail("paged-index kind mismatch: expected " + std::string(paged_kind_name(expected)) +
                        ", got " + std::string(paged_kind_name(h.kind))));
    const uint32_t page_size = le::load_u32(bytes.data() + 12);
    if (page_size != kPageSize)
        return err(fail("unsupported paged-index page size " + std::to_string(page_size)));
    h.root_page = le::load_u32(bytes.data() + 16);
    h.page_count = le::load_u32(bytes.data() + 20);
    h.leaf_count = le::load_u32(bytes.data() + 24);
    h.entry_count = le::load_u64(bytes.data() + 28);
    h.value_region_offset = le::load_u64(bytes.data() + 36);
    // Subtracting 1 makes a leaf count of 0 wrap to the largest u32, which is never below
    // page_count, so one comparison enforces 1 <= leaf_count <= page_count. With 3 pages, the root
    // must be 0 to 2 and the value region must start at exactly 64 + 3 * 4096 = 12352. The product
    // is taken in 64 bits, so a large page count cannot wrap it.
    const bool bounds = h.root_page < h.page_count &&
                        static_cast<uint32_t>(h.leaf_count - 1) < h.page_count &&
                        h.value_region_offset == kHeaderSize + kPageSize * uint64_t(h.page_count);
    if (!bounds) return err(fail("invalid paged-index header bounds"));
    return h;
}

namespace paged_index {

}  // namespace paged_index
}  // namespace korvel
