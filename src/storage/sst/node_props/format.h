// The ".npp" node property pages object: header (192 bytes), catalog, page index (100 bytes a
// page), payload, footer (80 bytes), back to back. Integers are little-endian; the object UUID
// is the parent node table's. Layout constants, field records and their fixed-size codecs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/node_id.h"
#include "core/xxh3_stream.h"
#include "storage/sst/node_props/limits.h"

namespace korvel {

namespace npp {
inline constexpr std::string_view kHeaderMagic = "KORVNPP1";
inline constexpr std::string_view kFooterMagic = "NPPFTR01";
inline constexpr std::string_view kPageMagic = "NPPCELL1";
inline constexpr uint16_t kVersion = 1;
inline constexpr uint64_t kHeaderLen = 192;
inline constexpr uint64_t kFooterLen = 80;
inline constexpr uint64_t kMinObjectLen = kHeaderLen + kFooterLen;
inline constexpr uint64_t kIndexEntryLen = 100;
inline constexpr uint64_t kCatalogEntryFixedLen = 92;
inline constexpr uint64_t kPageHeaderLen = 16;
inline constexpr uint64_t kRowHeadLen = 32;
// Pages of one payload read: at most this many (and at most max_page_bytes of stored bytes).
inline constexpr size_t kPageGroupMax = 16;
// The label of every corrupted-object error of this format.
inline constexpr std::string_view kLabel = "<node-property-pages>";

using Uuid = std::array<uint8_t, 16>;

// Value tags of the cell codec.
enum class Tag : uint8_t {
    Null = 0, Bool = 1, I64 = 2, F64 = 3, Str = 4, Bytes = 5, Vec = 6, VecI8 = 7,
    Date = 8, DateTime = 9, List = 10, Map = 11
};
}  // namespace npp

namespace node_property_pages {
// StorageError::Corrupted at "<node-property-pages>" with `detail`.
StorageError corrupt(std::string detail);
}  // namespace node_property_pages

struct NodePropertyHeader {
    uint32_t flags = 1;
    npp::Uuid object_uuid{};
    uint64_t node_count = 0;
    uint64_t cell_count = 0;
    uint32_t property_count = 0;
    uint32_t page_count = 0;
    uint64_t catalog_offset = npp::kHeaderLen;
    uint64_t catalog_length = 0;
    uint64_t index_offset = npp::kHeaderLen;
    uint64_t index_length = 0;
    uint64_t payload_offset = npp::kHeaderLen;
    uint64_t payload_length = 0;
    uint64_t footer_offset = npp::kHeaderLen;
    uint64_t footer_length = npp::kFooterLen;
    uint32_t catalog_crc32 = 0;
    uint32_t index_crc32 = 0;
    uint32_t payload_crc32 = 0;
    uint64_t catalog_xxh3 = 0;
    uint64_t index_xxh3 = 0;
    uint64_t payload_xxh3 = 0;
    uint32_t header_crc32 = 0;  // as stored (set by decode; encode computes its own)

    // The 192 bytes: magic, version 1, length 192, reserved zero, CRC over bytes 0..188.
    std::string encode() const;
    // Checks length, magic, version and length fields, CRC, flags and reserved bytes only.
    static StorageResult<NodePropertyHeader> decode(std::string_view bytes);
    // The footer's header_digest of these fields: re-encoded header, then the section digests.
    uint64_t digest() const;
    // Counts within the limits, sections exact and contiguous over `object_length` bytes, and
    // empty sections exactly when there are no cells.
    StorageResult<void> validate_sections(uint64_t object_length, const NodePropertyLimits& limits) const;
};

struct NodePropertyFooter {
    npp::Uuid object_uuid{};
    uint32_t header_crc32 = 0;
    uint32_t catalog_crc32 = 0;
    uint32_t index_crc32 = 0;
    uint32_t payload_crc32 = 0;
    uint64_t header_digest = 0;
    uint64_t object_length = 0;
    uint32_t property_count = 0;
    uint32_t page_count = 0;
    uint64_t node_count = 0;

    // The footer that binds `header` (as encoded: `header_bytes`) into an object of
    // `object_length` bytes.
    static NodePropertyFooter binding(const NodePropertyHeader& header, std::string_view header_bytes,
                                      uint64_t object_length);
    std::string encode() const;
    static StorageResult<NodePropertyFooter> decode(std::string_view bytes);
    // The footer belongs to this header (UUID, CRCs, digest, counts) and to an object of
    // `object_length` bytes.
    StorageResult<void> check_binding(const NodePropertyHeader& header, uint32_t stored_header_crc32,
                                      uint64_t object_length) const;
};

struct NodePropertyCatalogEntry {
    std::string name;
    uint32_t property_index = 0;
    uint64_t index_start = 0;  // relative to the page-index section
    uint32_t page_count = 0;
    uint32_t index_crc32 = 0;
    uint64_t index_xxh3 = 0;
    uint64_t cell_count = 0;
    NodeId min_node_id;
    NodeId max_node_id;
    uint64_t min_ordinal = 0;
    uint64_t max_ordinal = 0;

    // Appends 92 + name length bytes (the caller keeps the name within u16).
    void encode(std::string& out) const;
};

struct NodePropertyPageIndexEntry {
    uint32_t property_index = 0;
    uint32_t page_index = 0;
    NodeId first_node_id;
    NodeId last_node_id;
    uint64_t first_ordinal = 0;
    uint64_t last_ordinal = 0;
    uint64_t payload_offset = 0;  // relative to the payload section
    uint64_t stored_length = 0;
    uint64_t decoded_length = 0;
    uint32_t row_count = 0;
    uint8_t compression = 0;  // 0 stored as decoded, 1 one zstd frame
    uint32_t page_crc32 = 0;
    uint64_t page_xxh3 = 0;

    // Appends the 100 entry bytes.
    void encode(std::string& out) const;
};
using NodePropertyPageEntry = NodePropertyPageIndexEntry;

namespace property_pages {
// Decodes one stored 100-byte entry; refuses only a compression above 1 or non-zero reserved
// bytes ("node property page-index flags invalid").
StorageResult<NodePropertyPageIndexEntry> page_index_flags(std::string_view bytes);
// XXH3-64 of the UUID, `bytes`, then a, b, c as little-endian u64.
uint64_t uuid_bound_xxh3(const npp::Uuid& uuid, std::string_view bytes, uint64_t a, uint64_t b,
                         uint64_t c);
// XXH3-64 of the UUID, property_index (u32), page_index (u32), then the stored page bytes.
uint64_t page_digest(std::string_view stored, const npp::Uuid& uuid, uint32_t property_index,
                     uint32_t page_index);
}  // namespace property_pages

namespace npp {
// Little-endian field access on byte views the caller has bounds-checked.
// Inline: called a dozen times for every cell of a build.
inline uint64_t get_le(std::string_view b, size_t at, int width) {
    return le::load_n(b.data() + at, static_cast<unsigned>(width));
}
inline void put_le(std::string& out, uint64_t v, int width) { le::append_n(out, v, static_cast<unsigned>(width)); }
NodeId get_node_id(std::string_view b, size_t at);

using ::korvel::Xxh3Stream;
}  // namespace npp

}  // namespace korvel
