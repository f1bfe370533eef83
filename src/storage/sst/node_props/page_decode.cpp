/*
 * Turns the stored bytes of one page into rows, checking them against the page's index entry on
 * the way. Control runs from checksums to decompression, page header, a single walk over the rows,
 * and finally the boundary comparison. Rows are handed out only after that last step, so a fault
 * at the end of a page discards those already decoded.
 */
#include "storage/sst/node_props/page_decode.h"

#include <algorithm>
#include <limits>

#include "core/compress.h"
#include "core/hash.h"
#include "storage/sst/node_props/value_codec.h"

namespace korvel::property_pages {

using node_property_pages::corrupt;

StorageResult<std::vector<NodePropertyPageRow>> decode_payload_page(
    std::string_view stored, const NodePropertyPageIndexEntry& e, const npp::Uuid& uuid,
    const NodePropertyLimits& limits, const std::vector<NodeId>* wanted) {
    constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
    // Integrity before any field of the page is trusted; the digest binds object and position.
    if (stored.size() != e.stored_length || crc32(stored) != e.page_crc32 ||
        page_digest(stored, uuid, e.property_index, e.page_index) != e.page_xxh3)
        return err(corrupt("node property payload page checksum mismatch"));

    std::string inflated;
    // Points into `inflated` or directly into `stored`, so neither may change while rows are being
    // read.
    std::string_view page;
    if (e.compression == 1) {
        // One byte past the declared size is enough to prove a lie; the first allocation is
        // capped by the page target, so a lying entry costs no more than its limit.
        const uint64_t limit = e.decoded_length == kU64Max ? kU64Max : e.decoded_length + 1;
        const size_t initial = static_cast<size_t>(std::min(e.decoded_length, limits.page_target_bytes));
        auto out = compress::zstd_decompress(stored, limit, compress::OnExcess::Stop, initial);
        if (!out) return err(corrupt("node property zstd page decode failed: " + out.error().message));
        inflated = std::move(*out);
        if (inflated.size() != e.decoded_length)
            return err(corrupt("node property page decoded to " + std::to_string(inflated.size()) +
                               " bytes, expected " + std::to_string(e.decoded_length)));
        page = inflated;
    } else if (e.compression == 0) {
        page = stored;
    } else {
        return err(corrupt("node property page codec is unknown"));
    }

    // The size test must stay first, as it keeps the header reads in range. For an uncompressed
    // page, this is also where the stored length is held against decoded_length.
    if (page.size() < npp::kPageHeaderLen || page.size() != e.decoded_length ||
        page.substr(0, 8) != npp::kPageMagic || npp::get_le(page, 12, 4) != 0)
        return err(corrupt("node property decoded page header is invalid"));
    const uint64_t row_count = npp::get_le(page, 8, 4);
    if (row_count != e.row_count)
        return err(corrupt("node property decoded page row count disagrees with index"));
    auto boundary = [] { return err(corrupt("node property page boundary or trailing-byte mismatch")); };
    // An empty page has no first or last row to compare with the index entry, so it is refused.
    if (row_count == 0) return boundary();

    std::vector<NodePropertyPageRow> rows;
    if (!wanted) rows.reserve(static_cast<size_t>(row_count));
    auto want = wanted ? wanted->begin() : std::vector<NodeId>::const_iterator();
    const size_t len = page.size();
    size_t cursor = npp::kPageHeaderLen;
    NodeId first_id, prev_id;
    uint64_t first_ord = 0, prev_ord = 0;
    for (uint64_t r = 0; r < row_count; ++r) {
        if (cursor > std::numeric_limits<size_t>::max() - npp::kRowHeadLen)
            return err(corrupt("node property page row cursor overflows"));
        // Guarantees a complete row head, and also that the subtraction in the value length check
        // below cannot go under zero.
        if (cursor + npp::kRowHeadLen > len) return err(corrupt("node property page row is truncated"));
        const std::string_view head = page.substr(cursor, npp::kRowHeadLen);
        const uint8_t flags = static_cast<uint8_t>(head[24]);
        if (flags > 1 || head[25] != 0 || head[26] != 0 || head[27] != 0)
            return err(corrupt("node property page row flags are invalid"));
        const uint64_t value_length = npp::get_le(head, 28, 4);
        // Flag 0 is a null and must carry no bytes; flag 1 is a value.
        if (value_length > limits.max_value_bytes || (flags == 0 && value_length != 0))
            return err(corrupt("node property page row value length/state is invalid"));
        // Compares with what is left instead of adding to the cursor. In a 60-byte page the first
        // row, at 16, has 60 - 16 - 32 = 12 bytes for its value, so a length of 13 is refused.
        if (value_length > len - cursor - npp::kRowHeadLen)
            return err(corrupt("node property page value is truncated"));
        const NodeId id = npp::get_node_id(head, 0);
        const uint64_t ordinal = npp::get_le(head, 16, 8);
        // Both keys must rise strictly, so a repeated NodeId or ordinal is refused as well. The
        // forward walk over `wanted` relies on this order.
        if (r > 0 && (!(prev_id < id) || !(prev_ord < ordinal)))
            return err(corrupt("node property page rows are not strictly sorted"));
        if (r == 0) {
            first_id = id;
            first_ord = ordinal;
        }
        bool keep = true;
        if (wanted) {
            // Rows and wanted ids both ascend: one forward walk finds every match.
            while (want != wanted->end() && *want < id) ++want;
            // With wanted ids 5 and 9 and rows 3, 5, 7, the walk stays at 5 for row 3, matches row
            // 5, then moves to 9 and drops row 7. A wanted id with no row yields nothing, so
            // callers must match results by NodeId and not by position.
            keep = want != wanted->end() && *want == id;
        }
        if (keep) {
            NodePropertyPageRow row{id, ordinal, NodePropertySlot::null()};
            if (flags == 1) {
                const std::string_view bytes = page.substr(cursor + npp::kRowHeadLen, value_length);
                row.slot = NodePropertySlot::of(KORVEL_TRY(decode_cell_value(bytes, limits)));
            }
            rows.push_back(std::move(row));
        }
        // Updated for dropped rows too, so that the order check and the last-row comparison cover
        // the whole page whatever was wanted.
        prev_id = id;
        prev_ord = ordinal;
        cursor += npp::kRowHeadLen + static_cast<size_t>(value_length);
    }
    // The cursor must land exactly on the end: leftover bytes after the last counted row are an
    // error.
    if (cursor != len || first_id != e.first_node_id || prev_id != e.last_node_id ||
        first_ord != e.first_ordinal || prev_ord != e.last_ordinal)
        return boundary();
    return rows;
}

}  // namespace korvel::property_pages
