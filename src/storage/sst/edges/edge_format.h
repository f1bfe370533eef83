// The "QXEDGE" edge table: its constants, the fixed parts (header, section table, footer,
// trailer, identity binding, page checksum directory) and their encoders and checked decoders.
// One table holds every edge of one edge type in one direction: sorted keys, one partner block
// per key, per-edge LSNs and tombstone bits, optional fence index and property columns.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/little_endian.h"

namespace korvel {

namespace edges {

inline constexpr std::string_view kLabel = "<edges>";  // object label of the format routines
// `e` naming `object` where the format routines left their placeholder label; others unchanged.
StorageError name_object(StorageError e, std::string_view object);

inline constexpr std::string_view kHeaderMagic{"QXEDGE\0\0", 8};
inline constexpr std::string_view kTrailerMagic{"QXEDGE\xFE\xEF", 8};
inline constexpr std::string_view kBindingMagic = "QXEBND02";
inline constexpr std::string_view kPageDirMagic = "QXEPGC02";
inline constexpr uint8_t kFormatMajor = 1;
inline constexpr uint8_t kFormatMinor = 2;  // written; 0 to 2 read
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kTrailerLen = 20;
inline constexpr uint64_t kFixedTailLen = 85;
inline constexpr uint64_t kMinFooterLen = kFixedTailLen + kTrailerLen;  // 105
inline constexpr uint64_t kEntryFixedLen = 29;
inline constexpr uint64_t kBindingLen = 40;
inline constexpr uint32_t kWriterPageSize = 65536;
inline constexpr uint32_t kMinPageSize = 4096;
inline constexpr uint32_t kMaxPageSize = 1048576;
inline constexpr uint64_t kMaxPageDirectoryLen = 67108864;

// Header flags.
inline constexpr uint32_t kHasProperties = 0x1;
inline constexpr uint32_t kHasTombstones = 0x2;
inline constexpr uint32_t kHasHighDegree = 0x4;
inline constexpr uint32_t kInverse = 0x8;
inline constexpr uint32_t kKnownFlags = 0xF;

// Section kinds.
inline constexpr uint16_t kKeyIds = 1;
inline constexpr uint16_t kOffsets = 2;
inline constexpr uint16_t kPartners = 3;
inline constexpr uint16_t kPerEdgeLsn = 4;
inline constexpr uint16_t kTombstones = 5;
inline constexpr uint16_t kFenceIndex = 6;
inline constexpr uint16_t kEdgeOrdinals = 7;
inline constexpr uint16_t kPageChecksums = 8;
inline constexpr uint16_t kIdentityBinding = 9;
inline constexpr uint16_t kProperty = 0x0100;

// Compression byte of a section entry.
inline constexpr uint8_t kStored = 0;
inline constexpr uint8_t kIpcZstd = 1;
inline constexpr uint8_t kPagesRaw = 2;
inline constexpr uint8_t kPagesZstd = 3;

// Partner block tags.
inline constexpr uint8_t kTagSplit = 0x01;
inline constexpr uint8_t kTagDense = 0x10;

using Key16 = std::array<uint8_t, 16>;

// Corrupted error with the format label.
StorageError corrupt(std::string detail);
// Lower-case hexadecimal padded with zeros to `digits`.
std::string hex(uint64_t v, int digits);
// The first 16 bytes of BLAKE3 of `name`.
Key16 fingerprint(std::string_view name);

}  // namespace edges

struct EdgeSstHeader {
    uint8_t format_major = edges::kFormatMajor;
    uint8_t format_minor = edges::kFormatMinor;
    uint16_t header_size = edges::kHeaderSize;
    uint32_t flags = 0;
    edges::Key16 edge_type_fingerprint{};
    edges::Key16 src_label_fingerprint{};
    edges::Key16 dst_label_fingerprint{};

    // Checks magic, versions, header size and reserved flags, in that order.
    static StorageResult<EdgeSstHeader> parse(std::string_view bytes);
    // Appends the 64 header bytes.
    void encode(std::string& out) const;
};

struct EdgeSectionEntry {
    uint16_t kind = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint8_t compression = 0;
    uint64_t xxh3 = 0;
    std::string name;

    uint64_t end() const { return offset + length; }  // checked against overflow at decode
    // Appends the 29 + name_len bytes; a name over 255 bytes is an invariant error.
    StorageResult<void> encode(std::string& out) const;
};

struct EdgeSstFooter {
    std::vector<EdgeSectionEntry> entries;
    uint64_t key_count = 0;
    uint64_t edge_count = 0;
    uint8_t offsets_bits = 24;
    edges::Key16 min_key{};
    edges::Key16 max_key{};
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t schema_version_min = 0;
    uint64_t schema_version_max = 0;
    uint64_t body_len = 0;  // object length minus footer_len (decode only)

    // footer_len from the last 20 bytes of `bytes`.
    static StorageResult<uint32_t> read_trailer(std::string_view bytes);
    // Decodes the last footer_len bytes of an object of `object_len` bytes.
    static StorageResult<EdgeSstFooter> decode(uint64_t object_len, std::string_view footer);
    // Appends section table, fixed tail and trailer; returns footer_len.
    StorageResult<uint32_t> encode(std::string& out) const;

    // The first entry of `kind` (and `name` when not empty), or nullptr.
    const EdgeSectionEntry* find(uint16_t kind, std::string_view name = {}) const;
    size_t count(uint16_t kind) const;
};

struct EdgeSstBinding {
    edges::Key16 object_uuid{};
    uint64_t header_checksum = 0;
    uint64_t section_root = 0;

    // The binding an object with this UUID, header and section table must carry.
    static StorageResult<EdgeSstBinding> section_root_of(
        const edges::Key16& uuid, std::string_view header64,
        const std::vector<EdgeSectionEntry>& entries);
    void encode(std::string& out) const;
};

struct SectionPageChecksums {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint64_t> pages;
};

struct PageChecksumDirectory {
    uint32_t page_size = 0;
    std::vector<SectionPageChecksums> sections;

    // The record of the section with this offset and length, or nullptr.
    const SectionPageChecksums* find(uint64_t offset, uint64_t length) const;
};

namespace edges {

// Length and magic of the kind-9 section's bytes.
StorageResult<EdgeSstBinding> check_binding(std::string_view bytes);
// Recomputes the binding from the header and section table and compares it; the UUID only
// when `expected_uuid` is given.
StorageResult<void> verify_binding(const EdgeSstBinding& binding, std::string_view header64,
                                   const std::vector<EdgeSectionEntry>& entries,
                                   const std::optional<Key16>& expected_uuid);
// Decodes the kind-8 section and checks it against the section table.
StorageResult<PageChecksumDirectory> decode_page_checksums(
    std::string_view bytes, const std::vector<EdgeSectionEntry>& entries);

}  // namespace edges
}  // namespace korvel
