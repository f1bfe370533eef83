// Byte layout of a WAL segment body: header, records, footer. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::wal_format {

inline constexpr std::string_view kHeaderMagic = "QXWL";
inline constexpr std::string_view kFooterMagic = "QXEL";
inline constexpr uint16_t kVersion = 1;

// magic(4) version(2) reserved(2) count(4) first_lsn(8)
inline constexpr size_t kHeaderSize = 20;
// length(4) crc(4) lsn(8), followed by the payload
inline constexpr size_t kRecordHeaderSize = 16;
// magic(4) crc(4)
inline constexpr size_t kFooterSize = 8;
inline constexpr size_t kMinBodySize = kHeaderSize + kFooterSize;

}  // namespace korvel::wal_format
