// The value of one edge-point index entry (key: source ‖ target): "KEP1", the LSN, a flag byte
// (1 tombstone, 0 live), the payload length, a CRC-32 and the payload (the live edge's
// properties as a compact JSON object; empty for a tombstone). The CRC covers record bytes
// [4, 17) (LSN, flags and the whole length field) followed by the payload; writer and readers
// both use record_checksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::edge_point {

inline constexpr std::string_view kRecordMagic = "KEP1";
inline constexpr uint64_t kRecordHeaderLen = 21;
// What one entry costs an index beyond its record, and an empty index, for the size limits.
inline constexpr uint64_t kEntryOverhead = 114;
inline constexpr uint64_t kSidecarBaseEstimate = 4160;

struct EdgePointRecord {
    uint64_t lsn = 0;
    bool tombstone = false;
    std::string_view payload;  // a view into the record bytes
};

// CRC-32 of `fields13` (bytes [4, 17) of the record) followed by `payload`.
uint32_t record_checksum(std::string_view fields13, std::string_view payload);
// The record bytes; the caller keeps payload below 4 GiB.
std::string encode_record(uint64_t lsn, bool tombstone, std::string_view payload);
// The same bytes into `out` (replacing what it held), reusing its memory.
void encode_record_into(std::string& out, uint64_t lsn, bool tombstone, std::string_view payload);
// Checks magic, exact length, flag value and CRC; corrupted errors carry `label`.
StorageResult<EdgePointRecord> decode_record(const std::string& label, std::string_view bytes);

}  // namespace korvel::edge_point
