// The "KORVVG05" vector base segment: a centroid tree over pages of rows, each page stored as a
// navigation block (node ids, int8 codes, filter bitmaps) and an exact block (f32 rows), with
// every location in a CRC-guarded footer before a fixed 20-byte trailer. This header is the one
// definition of those bytes; the builder writes them, the reader checks them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"

namespace korvel::sst::vector::v5 {

inline constexpr std::string_view kMagic = "KORVVG05";
inline constexpr std::string_view kTrailerMagic = "KVG5END!";
inline constexpr uint64_t kHeaderBytes = 8;
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint16_t kFormatVersion = 5;
inline constexpr uint64_t kMaxFooterBytes = 268435456;     // 256 MiB
inline constexpr uint64_t kMaxCompressedLen = 536870912;   // 512 MiB
inline constexpr uint64_t kMaxRawLen = 1073741824;         // 1 GiB
inline constexpr uint64_t kMaxDimension = 1048576;
inline constexpr uint64_t kMaxPointCount = 4294967295;
// Up-front reservations of the footer decoder; past these, storage grows as elements arrive.
inline constexpr uint64_t kReserveNodes = 16384;
inline constexpr uint64_t kReserveCodes = 1048576;
inline constexpr uint64_t kReserveChildren = 262144;
inline constexpr uint64_t kReservePages = 18724;
inline constexpr uint64_t kReserveFilterNames = 43690;
// ... and of the navigation page decoder.
inline constexpr uint64_t kReservePageIds = 65536;
inline constexpr uint64_t kReservePageCodes = 1048576;
inline constexpr uint64_t kReservePageScales = 262144;
inline constexpr uint64_t kReserveBitmapWords = 131072;

// The decoders' error for bytes left after the last field.
inline constexpr std::string_view kTrailingBytes = "Slice had bytes remaining after deserialization";

// One stored zstd block.
struct BlockRef {
    uint64_t offset = 0;
    uint32_t compressed_len = 0;
    uint32_t raw_len = 0;
    uint32_t crc32 = 0;  // of the stored bytes
    friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

struct PageRecord {
    uint32_t rows = 0;
    BlockRef navigation;
    BlockRef exact;  // raw_len = rows * dimension * 4
    friend bool operator==(const PageRecord&, const PageRecord&) = default;
};
inline constexpr uint64_t kPageRecordBytes = 44;

// A branch (children, no page) or a leaf (page, no children); component i of the centroid is
// codes[i] * scale.
struct CentroidNode {
    std::vector<int8_t> codes;
    float scale = 0.0f;
    std::vector<uint32_t> children;
    std::optional<uint32_t> page;
    friend bool operator==(const CentroidNode&, const CentroidNode&) = default;
};

struct Footer {
    uint16_t format_version = kFormatVersion;
    uint32_t dimension = 0;
    std::string metric;  // "cosine", "dot" or "euclidean"
    uint64_t point_count = 0;
    NodeId first_node_id;  // for information only: nothing reads them back
    NodeId last_node_id;
    uint32_t root = 0;
    std::vector<CentroidNode> nodes;
    std::vector<PageRecord> pages;
    std::vector<std::string> filter_properties;  // strictly ascending bytes
    uint32_t page_rows = 0;
    uint16_t branch_factor = 0;
    friend bool operator==(const Footer&, const Footer&) = default;
};

// Property -> value key ("s:" + text, "b:0", "b:1") -> ceil(n / 64) words; row r is bit r % 64
// of word r / 64.
using LeafFilterBitmaps = std::map<std::string, std::map<std::string, std::vector<uint64_t>>>;

struct NavigationPage {
    std::vector<NodeId> node_ids;
    std::vector<int8_t> codes;  // row r at [r * d, r * d + d)
    std::vector<float> scales;
    LeafFilterBitmaps filters;
};

// Receives encoded bytes in order; returns false to stop the encoding (a failed write).
using ByteSink = std::function<bool(std::string_view)>;

// The serialized footer length by the format's formula, saturating at 2^64 - 1.
uint64_t footer_length(const Footer& footer);
// The serialized navigation page length for n rows of dimension d, saturating.
uint64_t navigation_page_length(const NavigationPage& page, uint64_t d);

// Streams the twelve footer fields through `sink` in bounded chunks; false when the sink refused.
bool encode_footer(const Footer& footer, const ByteSink& sink);
// Streams a navigation page the same way.
bool encode_navigation_page(const NavigationPage& page, const ByteSink& sink);
// Convenience forms into one string.
std::string encode_footer(const Footer& footer);
std::string encode_navigation_page(const NavigationPage& page);

// Decoders of untrusted bytes: every count is capped before reserving; all bytes must be used.
// The error is the decoder's text (unexpected end, invalid tag, invalid text, kTrailingBytes).
Result<Footer, std::string> decode_footer(std::string_view bytes);
Result<NavigationPage, std::string> decode_navigation_page(std::string_view bytes);

// The metric code of a footer's metric text (exact match), or nothing.
std::optional<uint8_t> metric_code(std::string_view name);
// "cosine", "dot", "euclidean" for 0, 1, 2; empty for anything else.
std::string_view metric_name(uint8_t code);

// The value key of a native filter value.
inline std::string string_filter_key(std::string_view text) { return "s:" + std::string(text); }
inline std::string_view bool_filter_key(bool v) { return v ? "b:1" : "b:0"; }

}  // namespace korvel::sst::vector::v5
