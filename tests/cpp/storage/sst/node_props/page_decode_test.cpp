/*
 * Builds single payload pages byte by byte and checks what decode_payload_page returns, skips and
 * refuses. page_bytes writes the rows, entry_for describes the finished bytes with their lengths,
 * boundaries and checksums, and the decoder gets both. Where a page is malformed before entry_for
 * runs, its checksums still match, so decoding gets past them to the check under test. Checksum
 * failures come from changing the entry or the bytes afterwards.
 */
#include "storage/sst/node_props/page_decode.h"

#include <gtest/gtest.h>

#include "core/compress.h"
#include "core/hash.h"
#include "npp_fixture.h"

namespace korvel::testing {
namespace {

// Fields are written exactly as given, so a row can claim a state or a length that its value
// contradicts. In these pages flags 1 marks a cell with a value and 0 a null.
struct RawRow {
    uint64_t id;
    uint64_t ordinal;
    uint8_t flags;
    std::string value;
    uint32_t declared_length = UINT32_MAX;  // default: value.size()
};

// The row count is separate from rows.size(), so a page can claim two rows and hold one. Each row
// has 16 + 8 + 1 + 3 + 4 = 32 bytes of framing before its value.
std::string page_bytes(const std::vector<RawRow>& rows, uint32_t row_count) {
    std::string p(npp::kPageMagic);
    npp::put_le(p, row_count, 4);
    npp::put_le(p, 0, 4);
    for (const auto& r : rows) {
        p.append(nid(r.id).as_bytes());
        npp::put_le(p, r.ordinal, 8);
        npp::put_le(p, r.flags, 1);
        npp::put_le(p, 0, 3);
        npp::put_le(p, r.declared_length == UINT32_MAX ? r.value.size() : r.declared_length, 4);
        p += r.value;
    }
    return p;
}

// The entry that describes `stored` as page 0 of property 0 with the given boundaries.
NodePropertyPageIndexEntry entry_for(const std::string& stored, uint64_t decoded_length, uint8_t compression,
                                     uint32_t rows, uint64_t first, uint64_t last, uint64_t first_ord,
                                     uint64_t last_ord) {
    NodePropertyPageIndexEntry e;
    e.first_node_id = nid(first);
    e.last_node_id = nid(last);
    e.first_ordinal = first_ord;
    e.last_ordinal = last_ord;
    e.stored_length = stored.size();
    e.decoded_length = decoded_length;
    e.row_count = rows;
    e.compression = compression;
    // Both checksums cover the stored bytes, compressed or not. The digest also takes the object's
    // uuid and the page's position, so intact bytes fail under another page index.
    e.page_crc32 = crc32(stored);
    e.page_xxh3 = property_pages::page_digest(stored, test_uuid(), 0, 0);
    return e;
}

const std::string kI64One = std::string("\x02\x01\x00\x00\x00\x00\x00\x00\x00", 9);

TEST(NodePropertyPageDecode, WantedRowsOnly) {
    const std::string page = page_bytes({{1, 0, 1, kI64One}, {2, 1, 0, ""}, {3, 2, 1, std::string("\x02", 1)}}, 3);
    // Row 3's value is malformed but not wanted: only its framing is checked.
    const auto e = entry_for(page, page.size(), 0, 3, 1, 3, 0, 2);
    // Out of order on purpose, and nid(9) is not in the page: it must give no row and no error.
    const std::vector<NodeId> wanted = {nid(2), nid(1), nid(9)};
    std::vector<NodeId> sorted = wanted;
    // The decoder gets the ids in ascending order, the order of the rows in the page, and so id 1
    // comes back first although it was asked for second.
    std::sort(sorted.begin(), sorted.end());
    auto rows = property_pages::decode_payload_page(page, e, test_uuid(), {}, &sorted);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].slot, NodePropertySlot::of(Value::i64(1)));
    EXPECT_EQ((*rows)[1].slot, NodePropertySlot::null());
    EXPECT_EQ((*rows)[1].ordinal, 1u);
    EXPECT_FALSE(property_pages::decode_payload_page(page, e, test_uuid(), {}).ok());  // all rows: row 3 fails
}

TEST(NodePropertyPageDecode, Refusals) {
    const NodePropertyLimits limits;
    struct Case {
        const char* what;
        std::string stored;
        NodePropertyPageIndexEntry entry;
        std::string detail;
    };
    std::vector<Case> cases;
    // The count goes into both the page head and the entry, so the two agree and the failure has
    // to come from the rows or the boundaries.
    auto raw = [&](const char* what, std::vector<RawRow> rows, uint32_t count, uint64_t first, uint64_t last,
                   uint64_t fo, uint64_t lo, std::string detail, std::string extra = "") {
        // The extra bytes are added before the entry is made, so length and checksums include them
        // and only the end of the row walk can notice them.
        const std::string p = page_bytes(rows, count) + extra;
        cases.push_back({what, p, entry_for(p, p.size(), 0, count, first, last, fo, lo), std::move(detail)});
    };
    raw("null cell with a value length", {{1, 0, 0, "", 4}, {2, 1, 1, kI64One}}, 2, 1, 2, 0, 1,
        "node property page row value length/state is invalid");
    raw("flags 2", {{1, 0, 2, ""}}, 1, 1, 1, 0, 0, "node property page row flags are invalid");
    raw("same NodeId twice", {{1, 0, 1, kI64One}, {1, 1, 1, kI64One}}, 2, 1, 1, 0, 1,
        "node property page rows are not strictly sorted");
    raw("equal ordinals", {{1, 4, 1, kI64One}, {2, 4, 1, kI64One}}, 2, 1, 2, 4, 4,
        "node property page rows are not strictly sorted");
    raw("one byte after the last row", {{1, 0, 1, kI64One}}, 1, 1, 1, 0, 0,
        "node property page boundary or trailing-byte mismatch", "x");
    // The entry says the page starts at id 0, but its first row has id 1.
    raw("first NodeId differs from the entry", {{1, 0, 1, kI64One}, {2, 1, 1, kI64One}}, 2, 0, 2, 0, 1,
        "node property page boundary or trailing-byte mismatch");
    raw("value cell holding a null", {{1, 0, 1, std::string("\x00", 1)}}, 1, 1, 1, 0, 0,
        "top-level Null must use the explicit property-cell state");
    // The row declares 40 bytes while only the nine of its value are left in the page.
    raw("value past the page end", {{1, 0, 1, kI64One, 40}}, 1, 1, 1, 0, 0, "node property page value is truncated");
    raw("fewer rows than the page head says", {{1, 0, 1, kI64One}}, 2, 1, 1, 0, 0, "node property page row is truncated");
    {
        std::string p = page_bytes({{1, 0, 1, kI64One}}, 1);
        // The page head says one row and the entry two; everything else matches.
        auto e = entry_for(p, p.size(), 0, 2, 1, 1, 0, 0);
        cases.push_back({"entry rows disagree", p, e, "node property decoded page row count disagrees with index"});
        std::string bad_magic = p;
        bad_magic[0] = 'X';
        // The entry is made from the changed bytes, so the checksums pass and the magic itself is
        // what gets refused.
        cases.push_back({"page magic", bad_magic, entry_for(bad_magic, p.size(), 0, 1, 1, 1, 0, 0),
                         "node property decoded page header is invalid"});
        auto moved = entry_for(p, p.size(), 0, 1, 1, 1, 0, 0);
        moved.page_index = 1;  // intact bytes, another position: the digest no longer matches
        cases.push_back({"page index changed", p, moved, "node property payload page checksum mismatch"});
        std::string flipped = p;
        flipped[20] ^= 1;
        cases.push_back({"flipped byte", flipped, moved, "node property payload page checksum mismatch"});
        auto codec = entry_for(p, p.size(), 2, 1, 1, 1, 0, 0);
        cases.push_back({"unknown codec", p, codec, "node property page codec is unknown"});
        // A zstd frame of one byte more than declared: the bounded output shows decoded + 1.
        std::string longer = p + std::string(5000, 'z');
        std::string frame = *compress::zstd_compress(longer, 3);
        cases.push_back({"zstd longer than declared", frame, entry_for(frame, p.size(), 1, 1, 1, 1, 0, 0),
                         "node property page decoded to " + std::to_string(p.size() + 1) + " bytes, expected " +
                             std::to_string(p.size())});
        std::string junk = "not a zstd frame";
        // Made over the junk itself, so the checksums pass and the zstd decoder is reached. This
        // case stays out of the table because only the start of its message is compared.
        auto je = entry_for(junk, p.size(), 1, 1, 1, 1, 0, 0);
        auto r = property_pages::decode_payload_page(junk, je, test_uuid(), limits);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message().starts_with(corrupted("node property zstd page decode failed: ")));
        // The counterpart to the refusals: the same page in a proper frame, with the entry giving
        // the uncompressed length, must decode.
        std::string ok_frame = *compress::zstd_compress(p, 3);
        auto good = property_pages::decode_payload_page(ok_frame, entry_for(ok_frame, p.size(), 1, 1, 1, 1, 0, 0),
                                                        test_uuid(), limits);
        ASSERT_TRUE(good.ok()) << good.error().message();
        EXPECT_EQ((*good)[0].slot, NodePropertySlot::of(Value::i64(1)));
    }
    for (const Case& c : cases) {
        auto r = property_pages::decode_payload_page(c.stored, c.entry, test_uuid(), limits);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), corrupted(c.detail)) << c.what;
    }
}

}  // namespace
}  // namespace korvel::testing
