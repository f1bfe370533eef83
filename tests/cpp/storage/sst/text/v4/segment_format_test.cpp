/*
 * Checks the writing side of the v4 text segment format: sparse varints, record budgets, block
 * writing, footer encoding and digests, then the dictionary and filter writers. Most cases pair
 * accepted input with input that must be refused, and compare the whole error message, so
 * rewording an error breaks them. The writer tests put hand-made or generated records into scratch
 * files and either inspect the block directory that results or expect a named refusal.
 */
#include "storage/sst/text/v4/segment_format.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/block_writer.h"
#include "text_v4_test_util.h"

namespace korvel::text_v4 {
namespace {

using testing::BuildParams;
using testing::invariant;

TEST(TextV4SegmentFormat, SparseVarints) {
    std::string bytes;
    search_delta::append_varint(bytes, 0);
    search_delta::append_varint(bytes, 1);
    EXPECT_EQ(bytes, std::string("\x00\x01", 2));
    bytes.clear();
    // 300 is 0b10'0101100: the low seven bits 0x2c go first with the continuation bit set, giving
    // 0xac, and the remaining 2 follows.
    search_delta::append_varint(bytes, 300);
    EXPECT_EQ(bytes, "\xac\x02");
    bytes.clear();
    // Seven bits a byte means 64 bits need ten bytes, the last carrying bit 63 alone.
    search_delta::append_varint(bytes, UINT64_MAX);
    EXPECT_EQ(bytes.size(), 10u);
    size_t pos = 0;
    EXPECT_EQ(*decode_sparse_varint(bytes, pos), UINT64_MAX);
    EXPECT_EQ(pos, 10u);

    struct Case {
        std::string bytes;
        std::string error;
    };
    // Nine bytes hold 63 bits, so a tenth byte of 2 would need bit 64 and overflows, while a tenth
    // byte that still has its continuation bit is too long. "\x80\x00" spells zero in two bytes,
    // and only the shortest form is accepted.
    const Case cases[] = {
        {"", invariant("text v4 sparse varint is truncated")},
        {"\x80", invariant("text v4 sparse varint is truncated")},
        {std::string("\x80\x00", 2), invariant("text v4 sparse varint is not canonical")},
        {std::string(9, '\xff') + "\x02", invariant("text v4 sparse varint overflows")},
        {std::string(10, '\xff') + "\x01", invariant("text v4 sparse varint is too long")},
    };
    for (const Case& c : cases) {
        size_t at = 0;
        EXPECT_EQ(decode_sparse_varint(c.bytes, at).error().message(), c.error);
    }
    size_t at = 0;
    // The explicit length keeps the NUL byte; a plain literal would give an empty string, which is
    // the truncated case above.
    EXPECT_EQ(*decode_sparse_varint(std::string("\x00", 1), at), 0u);
}

TEST(TextV4SegmentFormat, SizesAndBudgets) {
    // The budget is an eighth of the argument, rounded down: 32775 / 8 is 4096.875 and yields
    // 4096, and one more byte reaches 4097.
    EXPECT_EQ(per_record_budget(262144), 32768u);
    EXPECT_EQ(per_record_budget(32775), 4096u);
    EXPECT_EQ(per_record_budget(32776), 4097u);
    TextV4PostingBlockMeta meta;
    EXPECT_EQ(encode_record(meta, kWireLimit, "x")->size(), 56u);
    EXPECT_EQ(search_delta::kTextV4ContentDigestLabel.size(), 23u);
}

TEST(TextV4SegmentFormat, WriteBlock) {
    auto out = *paged_index::ScratchFile::create_in(spool::temp_dir());
    // Six bytes already in the file make the block start at 6, so an offset counted from the block
    // itself would fail here.
    ASSERT_TRUE(out.append("prefix").ok());
    const std::string raw(1000, 'z');
    SearchBlockRef ref = *write_block(out, raw, 3, "posting block");
    EXPECT_EQ(ref.offset, 6u);
    EXPECT_EQ(ref.raw_len, 1000u);
    // The two checksums cover different bytes: xxh3 the raw input, crc32 the bytes as stored in
    // the file.
    EXPECT_EQ(ref.raw_xxh3, xxh3_64(raw));
    EXPECT_EQ(ref.crc32, crc32(*out.read_at(6, ref.stored_len)));
    EXPECT_EQ(testing::raw_block(out, ref), raw);
    EXPECT_EQ(write_block(out, "", 3, "posting block").error().message(),
              invariant("text v4 posting block raw length is invalid"));
}

TEST(TextV4SegmentFormat, FooterAndDigest) {
    TextV4Footer footer;
    footer.binding.index_name = "idx";
    footer.postings = {10, 0, 0, 1};
    std::string bytes = *encode_footer(footer);
    EXPECT_EQ(bytes.size(), *footer_serialized_size(footer));
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 1);  // version
    // The two digests differ in one count, 2 against 3, so that count must feed the hash.
    auto d1 = *content_digest({}, 1, 2, {}, footer.postings, {}, {});
    auto d2 = *content_digest({}, 1, 3, {}, footer.postings, {}, {});
    EXPECT_NE(d1, d2);
    EXPECT_NE(d1, 0u);
    // With true as the first argument negative counts pass; with false each is refused under its
    // own message, the other held at 0.
    EXPECT_TRUE(check_base_statistics(true, -1, -1).ok());
    EXPECT_EQ(check_base_statistics(false, -1, 0).error().message(),
              invariant("text v4 base document count is negative or exceeds u64"));
    EXPECT_EQ(check_base_statistics(false, 0, -1).error().message(),
              invariant("text v4 base total length is negative or exceeds u64"));
}

TEST(TextV4DictionaryWriter, BlocksAndRefusals) {
    std::vector<SortRecord> records;
    for (int t = 0; t < 5; ++t) records.push_back(SortRecord::derived_df("t" + std::to_string(t), 0, 1));
    auto one_each = *testing::build_from_records(records, BuildParams([](BuildParams& p) { p.doc_count = 1; p.dictionary_block_cardinality = 1; }));
    ASSERT_EQ(one_each.dictionary.sparse_dictionary.size(), 5u);
    for (const auto& e : one_each.dictionary.sparse_dictionary) {
        EXPECT_EQ(e.first_term, e.last_term);
        EXPECT_EQ(e.entry_count, 1u);
    }
    // Five terms at two a block fill three blocks, the last holding only "t4".
    auto packed = *testing::build_from_records(records, BuildParams([](BuildParams& p) { p.doc_count = 1; p.dictionary_block_cardinality = 2; }));
    ASSERT_EQ(packed.dictionary.sparse_dictionary.size(), 3u);
    EXPECT_EQ(packed.dictionary.sparse_dictionary[0].first_term, "t0");
    EXPECT_EQ(packed.dictionary.sparse_dictionary[0].last_term, "t1");
    EXPECT_EQ(packed.terms.size(), 5u);

    // A term spool with bytes after its last record.
    const std::string dir = spool::temp_dir();
    auto out = *paged_index::ScratchFile::create_in(dir);
    auto spool = *paged_index::ScratchFile::create_in(dir);
    TextV4TermDirectoryEntry entry{"a", 1, 0, {}};
    std::string encoded = *encode_record(entry, kWireLimit, "e");
    std::string rec;
    // A spooled record is framed as u32 length, u32 crc32 of the encoding, then the encoding. The
    // frame here is valid, so the extra "x" is what gets refused.
    le::append_u32(rec, static_cast<uint32_t>(encoded.size()));
    le::append_u32(rec, crc32(encoded));
    ASSERT_TRUE(spool.append(rec + encoded + "x").ok());
    EXPECT_EQ(write_dictionary(out, std::move(spool), 1, 128, 3, 4096, 4096).error().message(),
              invariant("text v4 term spool has trailing bytes"));
}

TEST(TextV4FilterWriter, PostingChecks) {
    const std::string dir = spool::temp_dir();
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t cardinality;
        bool dense;
        uint64_t doc_count;
        std::string error;  // empty: accepted
    };
    // 70 documents need 70 bits, rounded up to two 64-bit words, hence 16 bytes.
    std::string dense70(16, '\0');
    dense70[0] = 1;
    std::string beyond = dense70;
    // Byte 8, bit 6 is 8 * 8 + 6 = 70, one past the last ordinal 69. The case declares cardinality
    // 2 to match both set bits, leaving the range as the only fault.
    beyond[8] = 0x40;  // ordinal 70
    // In sparse postings the first varint is the ordinal itself and later ones are gaps: 0x46 is
    // ordinal 70, and 1 then 0 names ordinal 1 twice. The eight-byte dense case also has eight
    // bits set against a cardinality of 1, yet the length error is the one reported.
    const Case cases[] = {
        {"dense ok", dense70, 1, true, 70, ""},
        {"bit past N", beyond, 2, true, 70, invariant("text v4 dense filter has bits beyond document table")},
        {"dense count", dense70, 2, true, 70, invariant("text v4 dense filter/cardinality mismatch")},
        {"dense length", std::string(8, '\x01'), 1, true, 70, invariant("text v4 dense filter spool length is invalid")},
        {"four varints for three", std::string("\x01\x01\x01\x01", 4), 3, false, 70,
         invariant("text v4 sparse filter spool has trailing bytes")},
        {"zero gap", std::string("\x01\x00", 2), 2, false, 70, invariant("text v4 filter spool ordinals are duplicated")},
        {"ordinal past N", std::string("\x46", 1), 1, false, 70,
         invariant("text v4 filter spool ordinal leaves document table")},
        {"cardinality past N", std::string("\x01", 1), 71, false, 70, invariant("text v4 filter spool cardinality is invalid")},
    };
    for (const Case& c : cases) {
        auto out = *paged_index::ScratchFile::create_in(dir);
        auto spool = *paged_index::ScratchFile::create_in(dir);
        ASSERT_TRUE(spool.append(c.bytes).ok());
        // Length and crc32 are taken from the case's own bytes, so they agree with the spool and a
        // refusal comes from the posting's content or cardinality.
        FilterPostingRef ref{"p", FilterValue::of_bool(true), c.cardinality, 0,
                             static_cast<uint32_t>(c.bytes.size()), crc32(c.bytes), c.dense};
        auto got = write_filters(out, std::move(spool), {ref}, {"p"}, c.doc_count, 1 << 20, 3);
        EXPECT_EQ(got.ok(), c.error.empty()) << c.name;
        if (!got.ok()) {
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace korvel::text_v4
