// The search version table embedded in every text and vector delta segment: one 48-byte record
// per touched NodeId (sorted, in pages of at most 512), a sparse directory of 80-byte entries
// (one per page) and a 160-byte header. The table of n records in p pages that starts at object
// offset T occupies [T, T + 160 + 48n + 80p): header, records page after page, directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/node_id.h"

namespace korvel::search_delta {

inline constexpr std::string_view kVersionTableMagic = "KORVSV01";
inline constexpr uint16_t kVersionTableFormatVersion = 1;
inline constexpr uint64_t kVersionHeaderBytes = 160;
inline constexpr uint64_t kVersionRecordBytes = 48;
inline constexpr uint64_t kVersionDirectoryEntryBytes = 80;
inline constexpr uint32_t kVersionPageCapacity = 512;
// The directory is held in memory whole: at most 64 MiB of it, so at most 838,860 pages.
inline constexpr uint64_t kMaxVersionDirectoryBytes = 67108864;
inline constexpr uint64_t kMaxVersionPages = kMaxVersionDirectoryBytes / kVersionDirectoryEntryBytes;
inline constexpr uint64_t kMaxVersionRecords = kMaxVersionPages * kVersionPageCapacity;
// The payload ordinal every Suppress record stores; no Live record may use it.
inline constexpr uint64_t kSuppressOrdinal = UINT64_MAX;
inline constexpr uint8_t kLiveTag = 1;
inline constexpr uint8_t kSuppressTag = 2;

// XXH3-64 (seed 0) of `bytes` with 0 stored as 1, so that a stored 0 means "no digest".
uint64_t xxh3_nonzero(std::string_view bytes);

// One version of one node: Live with the ordinal of its payload in the segment, or Suppress.
struct SearchVersionRecord {
    enum class Operation : uint8_t { Live = 1, Suppress = 2 };
    NodeId node_id;
    uint64_t lsn = 0;
    uint64_t payload_fingerprint = 0;  // the builder's; stored and returned unchanged
    Operation operation = Operation::Live;
    uint64_t payload_ordinal = 0;  // Live only; a Suppress record reads back kSuppressOrdinal

    static SearchVersionRecord live(NodeId id, uint64_t lsn, uint64_t fingerprint, uint64_t ordinal) {
        return {id, lsn, fingerprint, Operation::Live, ordinal};
    }
    static SearchVersionRecord suppress(NodeId id, uint64_t lsn, uint64_t fingerprint) {
        return {id, lsn, fingerprint, Operation::Suppress, kSuppressOrdinal};
    }
    friend bool operator==(const SearchVersionRecord&, const SearchVersionRecord&) = default;
};

// The 48 stored bytes of a record (reserved bytes zero).
void encode_version_record(const SearchVersionRecord& record, char* out);

// One page of the sparse directory.
struct SearchVersionDirectoryEntry {
    NodeId first_node_id;
    NodeId last_node_id;
    uint64_t first_record = 0;  // table-wide ordinal of the page's first record
    uint32_t record_count = 0;
    uint32_t live_count = 0;
    uint32_t suppress_count = 0;
    uint32_t page_crc32 = 0;  // over the page's 48 x record_count bytes
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    friend bool operator==(const SearchVersionDirectoryEntry&, const SearchVersionDirectoryEntry&) = default;
};

// The 80 stored bytes of an entry (reserved word zero).
void encode_directory_entry(const SearchVersionDirectoryEntry& entry, char* out);

// The variable fields of the 160-byte header; the layout constants are implied.
struct SearchVersionTableHeader {
    uint64_t record_count = 0;
    uint64_t live_count = 0;
    uint64_t suppress_count = 0;
    uint32_t page_count = 0;
    uint64_t directory_offset = 0;  // relative to the table start: 160 + 48n
    uint64_t directory_length = 0;  // 80p
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    NodeId first_node_id;
    NodeId last_node_id;
    uint64_t semantic_xxh3 = 0;   // of all record bytes in table order, never 0
    uint64_t directory_xxh3 = 0;  // of the directory bytes, never 0

    // The 160 bytes, with the CRC-32 over them (its own four bytes taken as zero) at 144.
    std::string encode() const;
    // Exactly 160 bytes: magic, CRC, layout constants and reserved bytes, then the statistics
    // through SearchVersionTableRef::validate, then the directory bounds, in that order.
    // Invariant errors.
    static StorageResult<SearchVersionTableHeader> decode(std::string_view bytes);
    friend bool operator==(const SearchVersionTableHeader&, const SearchVersionTableHeader&) = default;
};

// What a segment footer says of its version table (100 bytes in the footer coding). The
// directory digest lives in the header only. Equal when all eleven fields are.
struct SearchVersionTableRef {
    uint64_t offset = 0;  // object offset of the header's first byte
    uint64_t length = 0;  // 160 + 48n + 80p
    uint64_t record_count = 0;
    uint64_t live_count = 0;
    uint64_t suppress_count = 0;
    uint32_t page_count = 0;
    NodeId first_node_id;
    NodeId last_node_id;
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t semantic_xxh3 = 0;

    // The reference of the table `header` describes at object offset `offset`; length is
    // directory_offset + directory_length ("search version table length overflows").
    static StorageResult<SearchVersionTableRef> from_header(const SearchVersionTableHeader& header,
                                                            uint64_t offset);
    // Checks counts, bounds, page count and length against each other; the table's end offset.
    StorageResult<uint64_t> validate() const;
    friend bool operator==(const SearchVersionTableRef&, const SearchVersionTableRef&) = default;
};

}  // namespace korvel::search_delta
