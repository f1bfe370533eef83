/*
 * Pins the byte format of WAL entries: exact sizes, one full layout, a round trip through encode
 * and decode, and the errors for bad input. An entry is written as its key, then its value, then
 * its LSN, and a null record stands for a tombstone. Decoding reports malformed bytes as an error
 * result, while encoding itself refuses an edge type that is not UTF-8.
 */
#include "storage/memtable/wal_entry.h"

#include <gtest/gtest.h>

#include "storage/memtable/mem_test_values.h"

#include <string>

namespace korvel {
namespace {

NodeId nid(uint8_t b) { return testing::filled_id(b); }
RecordBytes bytes(std::string s) { return testing::record_bytes(std::move(s)); }

TEST(WalEntryTest, EncodedSizesAndRoundTrip) {
    struct Case {
        const char* name;
        WalEntry entry;
        size_t size;
    };
    // A node key takes 4 + 8 + 16 = 28 bytes, the value variant 4 and the LSN 8, giving 40 for a
    // tombstone. A record adds an 8-byte length and its bytes, so "{}" makes 50.
    const Case cases[] = {
        {"node upsert, 2-byte record", {MemKey::node(nid(1)), bytes("{}"), 7}, 50},
        {"node tombstone", {MemKey::node(nid(2)), nullptr, 8}, 40},
        {"edge upsert", {MemKey::edge("KNOWS", nid(1), nid(2)), bytes("{\"a\":1}"), 9},
         80 + 5 + 7},
        {"edge tombstone, empty type", {MemKey::edge("", nid(3), nid(4)), nullptr, 10}, 72},
    };
    for (const auto& c : cases) {
        auto enc = c.entry.encode();
        ASSERT_TRUE(enc.ok()) << c.name;
        EXPECT_EQ(enc->size(), c.size) << c.name;
        EXPECT_EQ(c.entry.encoded_size(), c.size) << c.name;
        auto dec = WalEntry::decode(*enc);
        ASSERT_TRUE(dec.ok()) << c.name;
        EXPECT_EQ(dec->key, c.entry.key) << c.name;
        EXPECT_EQ(dec->lsn, c.entry.lsn) << c.name;
        // Presence must agree before the contents are compared, since either pointer may be null.
        // A tombstone has to come back as null, not as an empty record.
        ASSERT_EQ(dec->record == nullptr, c.entry.record == nullptr) << c.name;
        if (dec->record) {
            EXPECT_EQ(*dec->record, *c.entry.record) << c.name;
        }
    }
}

TEST(WalEntryTest, NodeUpsertLayout) {
    // The two LSN bytes differ so that the byte order shows: 0x0102 is stored low byte first, as
    // 02 01.
    WalEntry e{MemKey::node(nid(0xab)), bytes("{}"), 0x0102};
    std::string enc = *e.encode();
    std::string want;
    // The explicit length keeps the zero bytes; built from the literal alone, the string would end
    // at the first NUL.
    want += std::string("\0\0\0\0", 4);                   // key variant Node
    want += std::string("\x10\0\0\0\0\0\0\0", 8);         // u64 16
    want += std::string(16, '\xab');                      // id
    want += std::string("\0\0\0\0", 4);                   // value variant Record
    want += std::string("\x02\0\0\0\0\0\0\0", 8) + "{}";  // record
    want += std::string("\x02\x01\0\0\0\0\0\0", 8);       // lsn
    EXPECT_EQ(enc, want);
}

TEST(WalEntryTest, DecodeFailures) {
    std::string good = *WalEntry{MemKey::node(nid(1)), nullptr, 5}.encode();
    std::string bad_key = good;
    bad_key[0] = 2;
    std::string bad_value = good;
    // Offset 28 is where the value variant starts, just after the 28-byte node key. The key stays
    // valid, so decoding gets as far as the value.
    bad_value[28] = 2;
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {bad_key, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {bad_value, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {good.substr(0, 39), "unexpected end of input"},
    };
    for (const auto& c : cases) {
        // The 39-byte input lacks just the last byte of the LSN, so key and value decode before
        // the input runs out.
        auto r = WalEntry::decode(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
    }
    // Bytes after the LSN are not read.
    EXPECT_TRUE(WalEntry::decode(good + "trailing").ok());
}

TEST(WalEntryTest, EdgeTypeThatIsNotUtf8IsRefusedAtEncoding) {
    // The byte 0xff never occurs in valid UTF-8. The key itself can be built with it; the refusal
    // comes from encode, as an error result.
    auto r = WalEntry{MemKey::edge("\xff", nid(1), nid(2)), nullptr, 1}.encode();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invariant violation: encoding the WalEntry failed: edge type is not valid UTF-8");
}

}  // namespace
}  // namespace korvel
