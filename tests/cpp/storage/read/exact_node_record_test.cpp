/*
 * Exercises the stored form of one node record, from encoder to decoder and with values built by
 * hand. A value is a 13-byte head (encoding, lsn, raw length) followed by the payload bytes; the
 * cases use encoding 0 for a tombstone, 1 for raw bytes and 2 for a zstd frame. The allocating and
 * the buffer-reusing forms of encode and decode must agree on the same input, and malformed values
 * must fail with a message that says what is wrong.
 */
#include "storage/read/exact_node_record.h"

#include <gtest/gtest.h>

#include "core/compress.h"
#include "storage/sst/paged_index/node_locator.h"

namespace korvel {
namespace {

// Writes both integers least significant byte first, without the encoder, so a case can state a
// length its payload does not have. For example head(1, 7, 3) is 01, then 07 and seven zero bytes,
// then 03 and three zero bytes.
std::string head(uint8_t encoding, uint64_t lsn, uint32_t raw_len) {
    std::string out(1, static_cast<char>(encoding));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(lsn >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(raw_len >> (8 * i)));
    return out;
}

TEST(ExactNodeRecord, DecodesWhatTheWriterEncodes) {
    // The long run compresses well, while a two-byte payload cannot shrink inside a zstd frame.
    const std::string json = R"({"properties":{"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"schema_version":3,"labels":[1]})";
    for (const std::string& payload : {json, std::string("{}")}) {
        auto encoded = ExactNodeRecord::encode_live(42, payload);
        ASSERT_TRUE(encoded.ok());
        auto got = exact_node_record::decode(*encoded);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->lsn, 42u);
        EXPECT_EQ(got->payload, payload);
    }
    auto tomb = exact_node_record::decode(ExactNodeRecord::encode_tombstone(9));
    ASSERT_TRUE(tomb.ok());
    EXPECT_EQ(tomb->lsn, 9u);
    // A tombstone has no payload at all, which differs from a live record with an empty one.
    EXPECT_FALSE(tomb->payload);
}

// A flush encodes every row into the buffer its slot used for an earlier row: nothing of the
// earlier record (a longer frame, a raw payload, a tombstone head) may survive in the next.
TEST(ExactNodeRecord, OneBufferServesRecordAfterRecord) {
    std::string incompressible;
    // A fixed start makes the bytes the same on each run. The unsigned product wraps, and bits 16
    // to 23 are taken because the low bits of such a generator repeat quickly.
    for (uint32_t x = 1; incompressible.size() < 300; x = x * 1103515245u + 12345u)
        incompressible.push_back(static_cast<char>(x >> 16));
    // The order matters: two bytes follow 5000, and live rows follow tombstones, so leftovers of a
    // longer or different record would show.
    const std::vector<std::optional<std::string>> rows = {
        std::string(5000, 'a'),
        std::string("{}"),
        std::nullopt,
        R"({"properties":{"name":"person-000000042","city":"Oslo"},"labels":[0]})",
        incompressible,
        std::nullopt,
        std::string(40, 'b'),
    };
    std::string reused = "left over from an earlier row";
    std::string inflated = "left over from an earlier record";
    uint64_t lsn = 100;
    for (const auto& row : rows) {
        // A new lsn per row exposes a head left from the previous one.
        ++lsn;
        if (!row) {
            ExactNodeRecord::encode_tombstone_into(lsn, reused);
            EXPECT_EQ(reused, ExactNodeRecord::encode_tombstone(lsn));
        } else {
            ASSERT_TRUE(ExactNodeRecord::encode_live_into(lsn, *row, reused).ok());
            auto fresh = ExactNodeRecord::encode_live(lsn, *row);
            ASSERT_TRUE(fresh.ok());
            // Comparing bytes also catches leftovers that decoding might overlook.
            EXPECT_EQ(reused, *fresh) << row->size();
        }
        auto got = exact_node_record::decode(reused);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->lsn, lsn);
        EXPECT_EQ(got->payload, row);
        // A reader's one inflating buffer, record after record, gives the same payloads.
        auto view = exact_node_record::decode_into(reused, inflated);
        ASSERT_TRUE(view.ok()) << view.error().message();
        EXPECT_EQ(view->lsn, lsn);
        EXPECT_EQ(view->payload, row);
    }
}

TEST(ExactNodeRecord, MalformedValuesNameTheirDefect) {
    auto frame = [](std::string_view text) { return *compress::zstd_compress(text, 1); };
    struct Case {
        std::string value;
        std::string message;  // empty: decodes
        std::optional<std::string> payload = std::nullopt;
    };
    // The first value is one byte short of a full head. The frame of "short" inflates to 5 bytes
    // against a stated 10 and fails the length comparison; the 18-byte text against a stated 3
    // already fails in the zstd decode.
    const std::vector<Case> cases = {
        {head(0, 7, 0).substr(0, 12), "truncated exact node record"},
        {head(0, 7, 0), ""},
        {head(0, 7, 5), "tombstone exact node record carries a payload"},
        {head(0, 7, 0) + "x", "tombstone exact node record carries a payload"},
        {head(1, 7, 3) + "abc", "", std::string("abc")},
        {head(1, 7, 3) + "abcd", "raw exact node record length does not match its header"},
        {head(1, 7, 0), "", std::string()},
        {head(2, 7, 10) + frame("short"), "decoded exact node record length does not match its header"},
        {head(2, 7, 3) + frame("too long for three"), "exact node record zstd decode: "},
        {head(2, 7, 5) + "garbage", "exact node record zstd decode: "},
        {head(7, 7, 0), "unknown exact node record encoding 7"},
    };
    for (const Case& c : cases) {
        std::string inflated(64, 'z');
        auto view = exact_node_record::decode_into(c.value, inflated);
        auto got = exact_node_record::decode(c.value);
        ASSERT_EQ(view.ok(), got.ok()) << c.message;
        if (c.message.empty()) {
            EXPECT_EQ(view->payload, c.payload);
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->lsn, 7u);
            EXPECT_EQ(got->payload, c.payload);
            continue;
        }
        ASSERT_FALSE(got.ok()) << c.message;
        // rfind from position 0 tests for a prefix, so the zstd cases can end in any library text.
        EXPECT_EQ(got.error().message().rfind("invariant violation: " + c.message, 0), 0u) << got.error().message();
    }
}

}  // namespace
}  // namespace korvel
