/*
 * Pins down the bytes of a memtable snapshot and the error texts for damaged ones. A body is a
 * prefix (u32 version, u64 covered LSN, u64 entry count, entries), then an appendix of 8 magic
 * bytes, a u64 binding length, the binding and a u64 checksum of everything before it. The tests
 * encode a small memtable, decode it whole or in runs, or patch bytes at offsets worked out from
 * this layout. Damage that has to get past the checksum is resealed first, so changing the layout
 * means recomputing those offsets.
 */
#include "storage/memtable/memtable_snapshot.h"

#include <gtest/gtest.h>

#include "storage/memtable/mem_test_values.h"

#include "core/binary_codec.h"
#include "core/hash.h"

namespace korvel {
namespace {

NodeId nid(uint8_t b) { return testing::filled_id(b); }
RecordBytes bytes(std::string s) { return testing::record_bytes(std::move(s)); }

// One descriptor has its last optional field set and the other does not, so the binding covers
// both encodings. They differ by the 8 bytes of the value.
std::vector<WalSegmentDescriptor> two_segments() {
    return {WalSegmentDescriptor{1, "acme/wal/0000000000000001.wal", 10, 0xabcULL},
            WalSegmentDescriptor{2, "acme/wal/0000000000000002.wal", 20, std::nullopt}};
}

// Inserted against key order on purpose of the order checks: the edge comes first here but is
// expected last after decoding. The null record is a tombstone, and the highest LSN, 20, is what
// the tests pass as the covered LSN.
Memtable sample() {
    Memtable m;
    m.insert(MemKey::edge("KNOWS", nid(1), nid(2)), MemEntry{7, bytes("{\"w\":1}")});
    m.insert(MemKey::node(nid(3)), MemEntry{9, nullptr});
    m.insert(MemKey::node(nid(1)), MemEntry{20, bytes("{}")});
    return m;
}

std::string encode(const Memtable& m, uint64_t covered,
                   const std::vector<WalSegmentDescriptor>& binding) {
    auto body = MemtableSnapshot::encode(m, covered, binding);
    EXPECT_TRUE(body.ok());
    // ASSERT cannot be used in a function that returns a value, so a failed encode is recorded
    // above and an empty body is returned.
    return body.ok() ? *body : std::string();
}

// Rewrites the trailing checksum so a deliberately changed body still passes it.
std::string reseal(std::string body) {
    // The last 8 bytes are dropped unread, so the body must have at least that many. Callers that
    // build a body by hand append 8 zero bytes as a placeholder.
    body.resize(body.size() - 8);
    uint64_t sum = xxh3_64(body);
    BinaryWriter(body).u64(sum);
    return body;
}

TEST(MemtableSnapshotTest, EmptyMemtableLayout) {
    std::string body = encode(Memtable(), 0, {});
    std::string want;
    // Written field by field, independently of the encoder. The binding length of 9 is one tag
    // byte for "present" plus a u64 count of zero descriptors.
    BinaryWriter w(want);
    w.u32(2);
    w.u64(0);
    w.u64(0);
    w.raw("KORVMS02");
    w.u64(9);
    w.u8(1);
    w.u64(0);
    // The argument is evaluated before anything is appended, so the sum covers the 45 bytes
    // written so far and not itself.
    w.u64(xxh3_64(want));
    EXPECT_EQ(body, want);
    auto snap = MemtableSnapshot::decode(body);
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_TRUE(snap->entries.empty());
    // A present but empty binding must stay distinct from an absent one.
    ASSERT_TRUE(snap->binding.has_value());
    EXPECT_TRUE(snap->binding->empty());
}

// In the size sum, 20 is the fixed start of the prefix and 24 the magic, binding length and
// checksum. The binding is 9 bytes of tag and count, then 25 fixed bytes plus a 29-byte path for
// each descriptor, with 8 more for the first one's optional value.
TEST(MemtableSnapshotTest, RoundTripsEntriesInKeyOrderAndBinding) {
    std::string body = encode(sample(), 20, two_segments());
    // node tombstone 40, node record 48 + 2, edge record 80 + 5 + 7
    EXPECT_EQ(body.size(), 20u + 40 + 50 + 92 + 24 + (9 + 25 + 29 + 8 + 25 + 29));
    auto snap = MemtableSnapshot::decode(body);
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_EQ(snap->payload_version, 2u);
    EXPECT_EQ(snap->covered_lsn, 20u);
    ASSERT_EQ(snap->entries.size(), 3u);
    EXPECT_EQ(snap->entries[0].key, MemKey::node(nid(1)));
    EXPECT_EQ(*snap->entries[0].record, "{}");
    EXPECT_EQ(snap->entries[1].key, MemKey::node(nid(3)));
    EXPECT_EQ(snap->entries[1].record, nullptr);
    EXPECT_EQ(snap->entries[2].key, MemKey::edge("KNOWS", nid(1), nid(2)));
    EXPECT_EQ(snap->entries[2].lsn, 7u);
    EXPECT_EQ(snap->binding, SnapshotBinding(two_segments()));
}

// Runs of entries decoded apart, from the offsets the check notes, give the entries the whole
// decode gives, for strides that split the entries evenly, unevenly or not at all.
TEST(MemtableSnapshotTest, RunsFromTheCheckDecodeTheSameEntries) {
    Memtable m = sample();
    // Adds seven nodes to the three sample entries, which gives the ten that the numbers below
    // rely on.
    for (uint8_t i = 10; i < 17; ++i) m.insert(MemKey::node(nid(i)), MemEntry{i, bytes("{}")});
    std::string body = encode(m, 20, two_segments());
    auto whole = MemtableSnapshot::decode(body);
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_EQ(whole->entries.size(), 10u);
    for (uint64_t stride : {1, 3, 5, 10, 64}) {
        SCOPED_TRACE("stride " + std::to_string(stride));
        auto checked = MemtableSnapshot::check(body, stride);
        ASSERT_TRUE(checked.ok()) << checked.error();
        EXPECT_EQ(checked->count, 10u);
        // Rounds up, one start for each run: stride 3 gives 4 starts, the last run holding a
        // single entry, and stride 64 gives one.
        EXPECT_EQ(checked->starts.size(), (10 + stride - 1) / stride);
        EXPECT_EQ(checked->binding, whole->binding);
        std::vector<SnapshotEntry> got(10);
        // Last run first: each run stands on its own offset.
        for (size_t run = checked->starts.size(); run-- > 0;) {
            size_t at = run * stride;
            // The final run is cut to what is left: with stride 3, run 3 begins at entry 9 and
            // asks for 1. The callback moves `at` forward, but the count is fixed before decoding
            // starts.
            auto decoded = MemtableSnapshot::decode_entries(
                checked->prefix, checked->starts[run], std::min<uint64_t>(stride, 10 - at),
                [&](MemKey key, uint64_t lsn, RecordBytes record) {
                    got[at++] = SnapshotEntry{std::move(key), lsn, std::move(record)};
                });
            ASSERT_TRUE(decoded.ok()) << decoded.error();
        }
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(got[i].key, whole->entries[i].key);
            EXPECT_EQ(got[i].lsn, whole->entries[i].lsn);
            EXPECT_EQ(got[i].record == nullptr, whole->entries[i].record == nullptr);
            if (got[i].record) {
                EXPECT_EQ(*got[i].record, *whole->entries[i].record);
            }
        }
        // A run that claims more entries than the prefix holds fails instead of reading on.
        auto past = MemtableSnapshot::decode_entries(checked->prefix, checked->starts.back(), 11,
                                                     [](MemKey, uint64_t, RecordBytes) {});
        // Only ten entries exist, so eleven cannot be read even from the very first offset, which
        // is the one used for strides 10 and 64.
        EXPECT_FALSE(past.ok());
    }
}

TEST(MemtableSnapshotTest, DamagedBodiesAreRefusedWithTheirTexts) {
    // The first entry starts at byte 20 and is node 1 with the record {}. From there the key
    // variant is at +0, the id length at +4, the id at +12, the LSN at +28, the value variant at
    // +36, the record length at +40 and the record at +48. Structural damage is left unsealed, and
    // its own message is still expected, so these checks come before the checksum.
    const std::string good = encode(sample(), 20, two_segments());
    std::string version1;
    BinaryWriter(version1).u32(1);
    BinaryWriter(version1).u64(0);
    BinaryWriter(version1).u64(0);
    std::string flipped = good;
    flipped[20 + 48] ^= 0x01;  // inside the first entry's record bytes
    std::string bad_value_variant = good;
    bad_value_variant[20 + 28 + 8] = 2;  // the first entry's value variant
    // The first entry (a node key and its record) damaged where its lengths and tags sit.
    std::string bad_key_variant = good;
    bad_key_variant[20] = 2;
    std::string short_id = good;
    short_id[20 + 4] = 15;
    std::string long_record = good;
    long_record[20 + 40 + 7] = 0x7f;  // the record length's top byte
    std::string bad_magic = good;
    // Counts back from the end over the 24 fixed appendix bytes and the binding to reach the
    // magic, then changes its second character.
    bad_magic[good.size() - 24 - 9 - 25 - 29 - 8 - 25 - 29 + 1] = 'X';
    std::string no_binding = encode(Memtable(), 0, {});
    // B = 1 and the absent tag.
    no_binding = no_binding.substr(0, 28);
    BinaryWriter(no_binding).u64(1);
    BinaryWriter(no_binding).u8(0);
    no_binding = reseal(no_binding + std::string(8, '\0'));
    std::string surplus = encode(Memtable(), 0, {});
    // Keeps the 20-byte prefix and the 8 magic bytes, and replaces everything after them.
    surplus = surplus.substr(0, 28);
    // 12 is the 9 bytes of an empty binding plus the 3 of "xyz". The declared length matches the
    // body, so only the binding decoder can notice the surplus.
    BinaryWriter(surplus).u64(12);
    BinaryWriter(surplus).u8(1);
    BinaryWriter(surplus).u64(0);
    surplus = reseal(surplus + "xyz" + std::string(8, '\0'));

    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {"19 bytes", good.substr(0, 19),
         "decoding the snapshot prefix failed: unexpected end of input"},
        {"version 1, nothing after", version1,
         "snapshot payload version 1 is unsupported (expected 2)"},
        {"appendix cut", good.substr(0, 20 + 40 + 50 + 92 + 23),
         "body is too short for the v2 appendix"},
        {"bad magic", bad_magic, "missing or unknown snapshot appendix magic"},
        {"one extra byte", good + "x",
         "snapshot wire length mismatch: declared " + std::to_string(good.size()) + ", actual " +
             std::to_string(good.size() + 1)},
        {"flipped record byte", flipped, "snapshot checksum mismatch: declared "},
        {"value variant 2", bad_value_variant,
         "decoding the snapshot prefix failed: invalid value: integer `2`, expected variant "
         "index 0 <= i < 2"},
        {"key variant 2", bad_key_variant,
         "decoding the snapshot prefix failed: invalid value: integer `2`, expected variant "
         "index 0 <= i < 2"},
        {"id of 15 bytes", short_id,
         "decoding the snapshot prefix failed: UUID parsing failed: invalid length: expected 16 "
         "bytes, found 15"},
        {"record longer than the body", long_record,
         "decoding the snapshot prefix failed: unexpected end of input"},
        {"absent binding", no_binding, ""},
        {"surplus binding bytes", surplus,
         "decoding the snapshot binding failed: 3 trailing bytes after the binding"},
    };
    for (const auto& c : cases) {
        auto r = MemtableSnapshot::decode(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        // Compares only the start of the message, because the checksum case leaves out the digits
        // that follow.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name;
    }
    auto absent = MemtableSnapshot::decode(no_binding);
    EXPECT_FALSE(absent->binding.has_value());
}

// The appendix of an empty memtable's body with a chosen binding length and binding bytes.
std::string with_binding(uint64_t declared_len, const std::string& binding) {
    std::string body = encode(Memtable(), 0, {}).substr(0, 28);
    BinaryWriter(body).u64(declared_len);
    // The declared length is not matched to the binding's real size, so a case can make the two
    // disagree while the checksum stays valid.
    return reseal(body + binding + std::string(8, '\0'));
}

TEST(MemtableSnapshotTest, AppendixLengthAndBindingFailures) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // The binding starts at byte 36. A length of ~0 - 35 puts its end at exactly 2^64, which
    // overflows. One less ends at 2^64 - 1, which fits, and the overflow then comes from adding
    // the 8 checksum bytes. The cut-off descriptor has a present tag, a count of 1 and a single
    // byte of its first field.
    const Case cases[] = {
        {"binding end past u64", with_binding(~0ULL - 35, ""), "snapshot binding end overflow"},
        {"checksum end past u64", with_binding(~0ULL - 36, ""), "snapshot wire length overflow"},
        {"empty binding", with_binding(0, ""),
         "decoding the snapshot binding failed: unexpected end of input"},
        {"option tag 2", with_binding(1, std::string(1, '\x02')),
         "decoding the snapshot binding failed: invalid value: integer `2`, expected option tag "
         "0 or 1"},
        {"descriptor cut off", with_binding(10, std::string("\x01\x01\0\0\0\0\0\0\0\x07", 10)),
         "decoding the snapshot binding failed: unexpected end of input"},
        {"bytes after an absent binding", with_binding(3, std::string("\x00\x00\x07", 3)),
         "decoding the snapshot binding failed: 2 trailing bytes after the binding"},
    };
    for (const auto& c : cases) {
        auto r = MemtableSnapshot::decode(c.body);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(MemtableSnapshotTest, ChecksumTextIsLowerHexWithoutLeadingZeros) {
    std::string body = encode(Memtable(), 0, {});
    // The checksum is stored little-endian, so these bytes declare 0xf, which would show any zero
    // padding in the message.
    body.replace(body.size() - 8, 8, std::string("\x0f\0\0\0\0\0\0\0", 8));
    auto r = MemtableSnapshot::decode(body);
    ASSERT_FALSE(r.ok());
    std::string actual = body.substr(0, body.size() - 8);
    char want[128];
    std::snprintf(want, sizeof want, "snapshot checksum mismatch: declared 0xf, actual 0x%llx",
                  static_cast<unsigned long long>(xxh3_64(actual)));
    EXPECT_EQ(r.error(), want);
}

TEST(MemtableSnapshotTest, HugeDeclaredCountsFailAsEarlyEnd) {
    std::string body;
    BinaryWriter w(body);
    w.u32(2);
    w.u64(0);
    // Claims 2^64 - 1 entries with no bytes behind them. The decoder has to run out of input
    // instead of sizing anything by the count.
    w.u64(~0ULL);
    auto r = MemtableSnapshot::decode(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "decoding the snapshot prefix failed: unexpected end of input");
    std::string binding;
    BinaryWriter bw(binding);
    bw.u8(1);
    bw.u64(~0ULL);
    // Called directly, the binding decoder gives the bare message, without the "decoding the
    // snapshot binding failed" text that a whole decode puts in front.
    EXPECT_EQ(MemtableSnapshot::decode_binding(binding).error().message, "unexpected end of input");
}

}  // namespace
}  // namespace korvel
