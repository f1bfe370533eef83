// Edge property columns stored as pages: a "QXEPRP02" directory (32-byte header, 44-byte
// entries) followed by the page payloads, each raw or one zstd frame with its own XXH3-64.
// A decoded page is a u32 row count, then per row a tag (0 null, 1 value), a u32 length and
// the UTF-8 bytes. The column writer cuts pages at 1,024 rows or 1 MiB of row bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sst/edges/edge_spool.h"

namespace korvel {

namespace edge_props {
inline constexpr std::string_view kMagic = "QXEPRP02";
inline constexpr uint64_t kHeaderLen = 32;
inline constexpr uint64_t kEntryLen = 44;
inline constexpr uint64_t kPageRows = 1024;
inline constexpr uint64_t kPageBytes = 1048576;
inline constexpr uint64_t kMaxDecodedPage = 67108864;
inline constexpr uint64_t kMaxDirectory = 67108864;
inline constexpr std::string_view kOverflowColumn = "__overflow_json";
}  // namespace edge_props

using PropertyRows = std::vector<std::optional<std::string>>;

struct EdgePropertyPage {
    uint64_t first_row = 0;
    uint32_t row_count = 0;
    uint64_t payload_offset = 0;
    uint64_t payload_length = 0;
    uint64_t decoded_length = 0;
    uint64_t checksum = 0;
};

struct PropertyLayout {
    std::vector<EdgePropertyPage> pages;
    uint64_t total_rows = 0;

    // The index of the page holding `row`; pages.size() when no page does.
    size_t page_of(uint64_t row) const;
};

// One verified, decoded page kept compact: the decoded bytes and where each row's record (tag,
// then length and value) starts in them.
struct DecodedPropertyPage {
    std::string body;
    std::vector<uint32_t> rows;

    std::optional<std::string> row(size_t i) const;
    // What holding it in memory costs, roughly.
    uint64_t bytes() const { return 96 + body.capacity() + rows.capacity() * sizeof(uint32_t); }
};

namespace EdgePropertyPages {
// Checks the 32-byte header of `bytes` (the section from its start) against the section
// length; returns the directory size 32 + 44 x count.
StorageResult<uint64_t> decode_directory(std::string_view bytes, uint64_t section_len);
// Decodes the directory and checks that pages cover rows and bytes contiguously.
StorageResult<PropertyLayout> check_layout(std::string_view bytes, uint64_t section_len);
// Verifies and decodes one stored page.
StorageResult<PropertyRows> decode_page(std::string_view payload, const EdgePropertyPage& entry,
                                        bool compressed);
// The same checks, keeping the page compact.
StorageResult<DecodedPropertyPage> decode_page_compact(std::string_view payload, const EdgePropertyPage& entry,
                                                       bool compressed);
}  // namespace EdgePropertyPages

// One finished property section: its spool (positioned at the start), length, compression.
struct PropertySection {
    EdgeSpool spool;
    uint64_t length = 0;
    uint8_t compression = 0;
};

// Writes one property column (one row per edge) into pages. Memory: one page of rows, kept as
// the page's decoded bytes.
class EdgePropertyColumnWriter {
public:
    EdgePropertyColumnWriter(std::string name, bool compress)
        : name_(std::move(name)), compress_(compress) {}

    const std::string& name() const { return name_; }
    // Appends one row (none for null), copying its bytes; writes the page when it fills.
    StorageResult<void> push_property_row(std::optional<std::string_view> value);
    // Writes the buffered rows as one page; nothing when there are none.
    StorageResult<void> spool_property_page();
    // Writes the last page and assembles the section; none when no row carried a value.
    StorageResult<std::optional<PropertySection>> write_property_directory() &&;
    // Writes the last page and passes the section's bytes to `out` in order; returns its
    // compression, or none (nothing passed) when no row carried a value.
    StorageResult<std::optional<uint8_t>> write_property_section(
        const std::function<StorageResult<void>(std::string_view)>& out) &&;

private:
    std::string name_;
    bool compress_ = false;
    bool has_value_ = false;
    std::string page_;            // the page being filled: a row-count slot, then its rows
    uint64_t page_rows_ = 0;
    uint64_t buffered_bytes_ = 0;  // value bytes of the page's rows
    uint64_t row_total_ = 0;
    uint32_t page_count_ = 0;
    EdgeSpool payload_;
    EdgeSpool directory_;
};

}  // namespace korvel
