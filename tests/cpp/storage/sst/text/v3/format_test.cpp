/*
 * Pins the byte layout of a v3 text object and the exact messages with which damaged ones are
 * refused. An object is the magic, the document table, posting blocks, dictionary blocks, the
 * footer and a 20-byte trailer; reading goes the other way, from the trailer to the footer and
 * from its directory to the blocks. The layout tests spell out expected bytes or follow offsets
 * through a built object. The check tests mostly start from a valid value, change one thing and
 * compare the message, with "ok" standing for success. A reworded message or a reordered check
 * therefore has to be mirrored in these tables.
 */
#include "storage/sst/text/v3/format.h"

#include <gtest/gtest.h>

#include "text_v3_test_util.h"

namespace korvel::text_v3 {
namespace {

using testing::assemble;
using testing::build_object;
using testing::invariant_text;
using testing::message_of;
using testing::node;
using testing::u32_bytes;
using testing::u64_bytes;

// Upper-case byte pairs with spaces between them, so a mismatch prints readable bytes. The loop
// variable is unsigned because a negative char would give a negative index into the digits.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// --- The layout, as the format describes it ---

TEST(TextV3Format, SmallestObjectIsOneEmptyDocument) {
    const std::string object = build_object({""});
    // 8 bytes of magic, one 20-byte document record, a 78-byte footer and a 20-byte trailer.
    ASSERT_EQ(object.size(), 126u);
    // Fields left unset keep their defaults, which therefore have to match what the builder writes
    // for this object.
    Footer f;
    f.doc_count = 1;
    f.doc_table_len = 20;
    f.min_node_id = node(1);
    f.max_node_id = node(1);
    const std::string footer = encode_footer(f);
    ASSERT_EQ(footer.size(), kFooterFixedBytes);
    // A document record is the 16-byte NodeId followed by its length as u32. The trailer is the
    // footer length as u64, its own 8-byte magic and the checksum of the footer bytes.
    const std::string expected = std::string(kMagic) + std::string(node(1).as_bytes()) + u32_bytes(0) + footer +
                                 u64_bytes(78) + "KFT3END!" + u32_bytes(crc32(footer));
    EXPECT_EQ(hex(object), hex(expected));
    auto opened = verify_object(object);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->footer_offset, 28u);
    EXPECT_TRUE(opened->footer.directory.empty());
}

TEST(TextV3Format, PostingBlockExampleBytes) {
    // A posting lists the document ordinal, term frequency, document length and positions.
    const std::vector<Posting> postings = {{5, 2, 10, {3, 7}}, {9, 1, 4, {0}}};
    const std::string raw = encode_posting_block(postings);
    // The first byte is the number of postings. Document 5 follows as 05, tf 02, length 0A, two
    // positions, then 3 and the step 4 to reach 7. Document 9 is stored as the step 4 from 5, then
    // tf 1, length 4, one position, 0.
    EXPECT_EQ(hex(raw), "02 05 02 0A 02 03 04 04 01 04 01 00");
    // The second argument is the number of documents, and ordinals must stay below it; 9 is the
    // last one allowed with 10.
    auto decoded = decode_posting_block(raw, 10);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, postings);
    // The reference carries the first and last ordinal, the greatest term frequency (2) and the
    // shortest document length (4, from document 9) of the block.
    EXPECT_TRUE(validate_posting_block_meta(*decoded, {{}, 5, 9, 2, 4}).ok());
}

// The writer's order: documents, every posting block (term order, then document order), the
// dictionary blocks, the footer, with no gap; a term of 300 documents takes blocks of 256 and
// 44 (the second starting again from an absolute ordinal); 129 terms take blocks of 128 and 1.
TEST(TextV3Format, BuiltObjectLaysOutEveryRegionInOrder) {
    std::vector<std::string> texts(300, "common");
    // Four-digit numbers, w1000 to w1121, keep the byte order of these terms equal to their
    // numeric order.
    for (int i = 0; i < 122; ++i) texts[0] += " w" + std::to_string(1000 + i);
    // "rep" stands at positions 3 and 7 of a document of eight tokens, which is what its posting
    // block is compared with further down.
    texts[1] = "common a b rep c d e rep";
    const std::string object = build_object(texts);
    ASSERT_FALSE(object.empty());
    auto opened = verify_object(object);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Footer& f = opened->footer;
    EXPECT_EQ(f.term_count, 129u);  // common, 122 w's, a b c d e rep
    ASSERT_EQ(f.directory.size(), 2u);

    // Running offset of the next expected byte, starting behind the table at 8 + 20 * 300 = 6008.
    // Each block must begin exactly here and then moves it on by its stored length, so a gap, an
    // overlap or a changed order fails at the first block concerned.
    uint64_t at = kDocTableOffset + kDocRecordBytes * 300;
    std::vector<std::vector<TermEntry>> blocks;
    for (const auto& d : f.directory) blocks.push_back(*decode_dictionary_block(*decode_block_at(object, d.block, opened->footer_offset, kDictionary)));
    EXPECT_EQ(blocks[0].size(), 128u);
    EXPECT_EQ(blocks[1].size(), 1u);
    for (const auto& block : blocks) {
        for (const TermEntry& e : block) {
            for (const PostingBlockRef& b : e.blocks) {
                EXPECT_EQ(b.block.offset, at) << e.term;
                at += b.block.stored_length;
            }
            if (e.term == "common") {
                ASSERT_EQ(e.blocks.size(), 2u);
                EXPECT_EQ(e.blocks[1].first_document, 256u);
                const std::string raw = *decode_block_at(object, e.blocks[1].block, opened->footer_offset, kPosting);
                // 256 as a varint is 80 02: seven zero bits with the continuation flag, then 2 *
                // 128. A step from the previous block's last ordinal 255 would have been 01.
                EXPECT_EQ(hex(raw.substr(0, 3)), "2C 80 02");  // 44 postings, then ordinal 256 itself
            }
            if (e.term == "rep") {
                const std::string raw = *decode_block_at(object, e.blocks[0].block, opened->footer_offset, kPosting);
                // One posting: ordinal 1, tf 2, length 8, two positions, 3 and then the step 4.
                EXPECT_EQ(hex(raw), "01 01 02 08 02 03 04");
            }
        }
    }
    // The dictionary blocks must start where the last posting block ended, and the last of them
    // must end at the footer.
    for (const auto& d : f.directory) {
        EXPECT_EQ(d.block.offset, at);
        at += d.block.stored_length;
    }
    EXPECT_EQ(at, opened->footer_offset);
}

// --- Opening: trailer, footer length, footer checksum and decoding ---

StorageResult<InMemoryFooter> open_both(const std::string& object, std::string* ranged_message) {
    auto ranged = open_segment(std::make_shared<BytesSource>(SharedBytes(object)));
    *ranged_message = message_of(ranged);
    return open_in_memory(object);
}

TEST(TextV3Checks, OpeningRefusesDamagedEnds) {
    const std::string good = build_object({"alpha beta", "beta"});
    // The trailer is the last 20 bytes and begins with the footer length, so the footer itself
    // starts at size - 20 - L.
    const uint64_t L = le::load<uint64_t>(good.data() + good.size() - 20);
    // Replaces the length and magic of the trailer but keeps the footer and the stored checksum,
    // so those two fields are the only difference from the good object.
    auto with_trailer = [&](uint64_t length, std::string_view magic = kTrailerMagic) {
        std::string o = good.substr(0, good.size() - 20) + u64_bytes(length) + std::string(magic) +
                        good.substr(good.size() - 4);
        return o;
    };
    // Puts one extra byte behind the footer and counts it in both the length and the checksum.
    // Those checks pass, and the decoder is the one to find the leftover byte.
    std::string footer_plus_one = good.substr(0, good.size() - 20) + "x";
    {
        const std::string f = good.substr(good.size() - 20 - L, L) + "x";
        footer_plus_one += u64_bytes(L + 1) + "KFT3END!" + u32_bytes(crc32(f));
    }
    std::string flipped_footer = good;
    // Flips one bit in the footer's fourth byte and leaves the stored checksum as it was.
    flipped_footer[good.size() - 20 - L + 3] ^= 1;
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    // The smallest size that is not too short, 8 + 20. Its trailer claims a footer of one byte,
    // which would start at 28 - 20 - 1 = 7, inside the magic.
    std::string twenty_eight = std::string(kMagic) + std::string(20, '\0');
    twenty_eight.replace(8, 20, u64_bytes(1) + "KFT3END!" + u32_bytes(0));

    struct Case {
        const char* name;
        std::string object;
        std::string ranged;     // message of the ranged open
        std::string in_memory;  // message of the open of the whole object
    };
    // The header magic is checked by the ranged open only; the in-memory open accepts that object.
    // The invalid-length messages differ too: only the ranged one names the length.
    const std::vector<Case> cases = {
        {"27 bytes", good.substr(good.size() - 27), "text v3 body too short", "text v3 body too short"},
        {"28 bytes, footer of 1", twenty_eight, "text v3 footer overlaps the header", "text v3 footer overlaps the header"},
        {"header magic", bad_magic, "text v3 magic mismatch", "ok"},
        {"trailer magic", with_trailer(L, "KFT3END?"), "text v3 trailer magic mismatch", "text v3 trailer magic mismatch"},
        {"footer length 0", with_trailer(0), "text v3 footer length 0 is invalid", "text v3 footer length is invalid"},
        {"footer length 64 MiB + 1", with_trailer(67108865), "text v3 footer length 67108865 is invalid",
         "text v3 footer length is invalid"},
        {"footer longer than the object", with_trailer(good.size()), "text v3 footer starts before the object",
         "text v3 footer starts before the object"},
        {"footer byte", flipped_footer, "text v3 footer checksum mismatch", "text v3 footer checksum mismatch"},
        {"byte after the footer", footer_plus_one,
         "text v3 footer decode failed: Slice had bytes remaining after deserialization",
         "text v3 footer decode failed: Slice had bytes remaining after deserialization"},
    };
    for (const Case& c : cases) {
        std::string ranged;
        auto in_memory = open_both(c.object, &ranged);
        // Success is compared as the bare word, while a refusal carries the invariant prefix.
        const auto expect = [](const std::string& m) { return m == "ok" ? m : invariant_text(m); };
        EXPECT_EQ(ranged, expect(c.ranged)) << c.name;
        EXPECT_EQ(message_of(in_memory), expect(c.in_memory)) << c.name;
    }
    std::string ranged;
    EXPECT_TRUE(open_both(good, &ranged).ok());
    EXPECT_EQ(ranged, "ok");
}

TEST(TextV3Checks, TrailerRangeLengthComesFirst) {
    // A well-formed trailer with a footer length of 0. The parser accepts it, as the last line
    // shows; whether a length makes sense is judged when an object is opened.
    const std::string t = std::string(8, '\0') + "KFT3END!" + std::string(4, '\0');
    for (size_t n : {19u, 21u}) {
        std::string bytes = n < 20 ? t.substr(0, n) : t + "?";
        // Both faults are present at once, and the expected message names the length, so the size
        // must be checked before the magic. For 19 bytes, n - 8 = 11 still leaves room to
        // overwrite all eight magic bytes.
        bytes.replace(8, std::min<size_t>(8, n - 8), "XXXXXXXX", 0, std::min<size_t>(8, n - 8));  // magic broken too
        EXPECT_EQ(message_of(parse_trailer(bytes)),
                  invariant_text("text v3 trailer range returned " + std::to_string(n) + " bytes, expected 20"));
    }
    EXPECT_TRUE(parse_trailer(t).ok());
}

// A footer of exactly 64 MiB (two long directory terms) opens; the limit is the footer's own.
TEST(TextV3Checks, FooterOfSixtyFourMebibytesOpens) {
    Footer f;
    f.doc_count = 1;
    f.doc_table_len = 20;
    f.term_count = 1;
    // A directory entry costs 36 bytes besides its terms: two 8-byte string lengths and a 20-byte
    // block reference. The remainder is even, so two equal terms fill the limit exactly.
    const size_t term = (67108864 - kFooterFixedBytes - 36) / 2;
    f.directory.push_back({std::string(term, 'a'), std::string(term, 'a'), {28, 1, 1, 0}});
    const std::string footer = encode_footer(f);
    ASSERT_EQ(footer.size(), 67108864u);
    // The document record ends at 28, the one-byte "z" stands in the place of the dictionary block
    // and the footer starts at 29. Opening succeeds although "z" does not match the checksum 0 in
    // its reference, so it does not read the blocks.
    const std::string object = std::string(kMagic) + std::string(20, '\0') + "z" + footer +
                               u64_bytes(footer.size()) + "KFT3END!" + u32_bytes(crc32(footer));
    auto opened = open_segment(std::make_shared<BytesSource>(SharedBytes(object)));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->footer_offset, 29u);
}

// --- Footer validation ---

Footer valid_footer() {
    Footer f;
    f.doc_count = 2;
    f.total_len = 5;
    f.doc_table_len = 40;
    f.term_count = 3;
    f.min_node_id = node(1);
    f.max_node_id = node(2);
    f.directory = {{"b", "d", {48, 10, 20, 0}}, {"f", "h", {58, 10, 20, 0}}};
    return f;
}

TEST(TextV3Checks, FooterValidationTable) {
    const uint64_t F = 100;
    struct Case {
        const char* name;
        // Receives the footer and the footer's offset, so a case can also move the end of the data
        // section.
        std::function<void(Footer&, uint64_t&)> change;
        std::string message;  // empty: valid
    };
    // The limits are tried on both sides. A block may start at 48, where the table ends, but not
    // at 47. The second may end at the footer, 58 + 42 = 100, but not at 101. Directory terms must
    // rise strictly, so "d" may not both end one block and begin the next. An offset of UINT64_MAX
    // - 5 passes the order check and then wraps when the length 10 is added.
    const std::vector<Case> cases = {
        {"valid", [](Footer&, uint64_t&) {}, ""},
        {"version", [](Footer& f, uint64_t&) { f.version = 4; }, "text v3 footer version 4 is unsupported"},
        {"no documents", [](Footer& f, uint64_t&) { f.doc_count = 0; }, "text v3 non-empty object declares zero documents"},
        {"equal bounds", [](Footer& f, uint64_t&) { f.max_node_id = f.min_node_id; }, ""},
        {"reversed bounds", [](Footer& f, uint64_t&) { f.min_node_id = node(3); }, "text v3 NodeId bounds are reversed"},
        {"reversed by one byte", [](Footer& f, uint64_t&) { f.max_node_id = f.min_node_id; f.min_node_id.bytes[0] = 1; },
         "text v3 NodeId bounds are reversed"},
        {"table offset", [](Footer& f, uint64_t&) { f.doc_table_offset = 9; },
         "text v3 document table must immediately follow the magic"},
        {"table length", [](Footer& f, uint64_t&) { f.doc_table_len = 41; }, "text v3 document table length 41, expected 40"},
        {"table over the footer", [](Footer&, uint64_t& off) { off = 47; }, "text v3 document table overlaps the footer"},
        {"empty vocabulary, blocks", [](Footer& f, uint64_t&) { f.term_count = 0; },
         "text v3 empty vocabulary has dictionary blocks"},
        {"empty vocabulary", [](Footer& f, uint64_t&) { f.term_count = 0; f.directory.clear(); }, ""},
        {"vocabulary, no blocks", [](Footer& f, uint64_t&) { f.directory.clear(); },
         "text v3 non-empty vocabulary has no dictionary"},
        {"empty first term", [](Footer& f, uint64_t&) { f.directory[0].first_term = ""; },
         "text v3 dictionary directory is not strictly sorted"},
        {"first above last", [](Footer& f, uint64_t&) { f.directory[0].first_term = "e"; },
         "text v3 dictionary directory is not strictly sorted"},
        {"first equals previous last", [](Footer& f, uint64_t&) { f.directory[1].first_term = "d"; },
         "text v3 dictionary directory is not strictly sorted"},
        {"block at the table end", [](Footer& f, uint64_t&) { f.directory[0].block.offset = 48; }, ""},
        {"block one byte into the table", [](Footer& f, uint64_t&) { f.directory[0].block.offset = 47; },
         "text v3 dictionary blocks overlap or are out of order"},
        {"blocks overlap", [](Footer& f, uint64_t&) { f.directory[1].block.offset = 57; },
         "text v3 dictionary blocks overlap or are out of order"},
        {"block ends at the footer", [](Footer& f, uint64_t&) { f.directory[1].block.stored_length = 42; }, ""},
        {"block one byte past the footer", [](Footer& f, uint64_t&) { f.directory[1].block.stored_length = 43; },
         "text v3 dictionary block is outside the data section"},
        {"stored length 0", [](Footer& f, uint64_t&) { f.directory[0].block.stored_length = 0; },
         "text v3 dictionary block lengths are invalid"},
        {"raw length above 256 MiB", [](Footer& f, uint64_t&) { f.directory[0].block.raw_length = 268435457; },
         "text v3 dictionary block lengths are invalid"},
        {"range overflows", [](Footer& f, uint64_t&) { f.directory[1].block.offset = UINT64_MAX - 5; },
         "text v3 block range overflows u64"},
    };
    for (const Case& c : cases) {
        Footer f = valid_footer();
        uint64_t off = F;
        c.change(f, off);
        const auto r = validate_footer(f, off);
        EXPECT_EQ(message_of(r), c.message.empty() ? "ok" : invariant_text(c.message)) << c.name;
    }
}

TEST(TextV3Checks, FooterRoundTripsAndRefusesTruncation) {
    const Footer f = valid_footer();
    const std::string bytes = encode_footer(f);
    EXPECT_EQ(*decode_footer(bytes), f);
    // Every proper prefix is tried, the empty one included. The reason after the colon varies with
    // the place of the cut, so only the prefix of the message is compared.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::string m = message_of(decode_footer(bytes.substr(0, n)));
        EXPECT_EQ(m.rfind(invariant_text("text v3 footer decode failed: "), 0), 0u) << n << ": " << m;
    }
    std::string bad_utf8 = bytes;
    // The term bytes begin after an 8-byte length, and 0xff can occur nowhere in UTF-8.
    bad_utf8[kFooterFixedBytes + 8] = '\xff';  // the first directory term
    EXPECT_EQ(message_of(decode_footer(bad_utf8)).rfind(invariant_text("text v3 footer decode failed: "), 0), 0u);
}

// --- Dictionary blocks ---

TEST(TextV3Checks, DictionaryBlockValidationTable) {
    const uint64_t F = 1000;
    auto entry = [](std::string term, uint32_t df, std::vector<PostingBlockRef> blocks) {
        return TermEntry{std::move(term), df, std::move(blocks)};
    };
    // A one-block reference with valid byte lengths, so a case states only the ordinals, frequency
    // and length that it is about.
    auto ref = [](uint32_t first, uint32_t last, uint32_t tf = 1, uint32_t len = 1) {
        return PostingBlockRef{{100, 10, 10, 0}, first, last, tf, len};
    };
    struct Case {
        const char* name;
        // The entries to validate; n is the number of documents, which bounds both df and the
        // ordinals.
        std::vector<TermEntry> entries;
        uint32_t n = 400;
        std::string message;
    };
    std::vector<TermEntry> many;
    // One entry more than a block may hold. Numbers from 1000 upwards keep the terms sorted, so
    // the count is the only fault.
    for (int i = 0; i < 129; ++i) many.push_back(entry("t" + std::to_string(1000 + i), 1, {ref(0, 0)}));
    std::vector<TermEntry> full(many.begin(), many.begin() + 128);
    // A block holds at most 256 postings, so a df of 257 needs two blocks. A df must also fit the
    // ordinals covered: 10 to 12 gives room for three documents, so 3 passes and 5 does not. The
    // block at 995 with 6 bytes would end at 1001, past the footer at 1000. Ranges that share
    // ordinal 5 are refused, since a document belongs to one block.
    const std::vector<Case> cases = {
        {"128 entries", full, 400, ""},
        {"129 entries", many, 400, "text v3 dictionary block entry count is invalid"},
        {"no entries", {}, 400, "text v3 dictionary block entry count is invalid"},
        {"unordered", {entry("a", 1, {ref(0, 0)}), entry("c", 1, {ref(0, 0)}), entry("b", 1, {ref(0, 0)})}, 400,
         "text v3 dictionary block bounds/order mismatch"},
        {"df 0", {entry("a", 0, {ref(0, 0)})}, 400, "text v3 dictionary term metadata is invalid"},
        {"df above N", {entry("a", 3, {ref(0, 1)})}, 2, "text v3 dictionary term metadata is invalid"},
        {"no blocks", {entry("a", 1, {})}, 400, "text v3 term block count cannot contain its document frequency"},
        {"stored length 0", {entry("a", 1, {PostingBlockRef{{100, 0, 10, 0}, 0, 0, 1, 1}})}, 400,
         "text v3 posting block lengths are invalid"},
        {"posting past the footer", {entry("a", 1, {PostingBlockRef{{995, 6, 10, 0}, 0, 0, 1, 1}})}, 400,
         "text v3 posting block is outside the data section"},
        {"first above last", {entry("a", 1, {ref(3, 2)})}, 400, "text v3 posting block metadata is invalid"},
        {"last at N", {entry("a", 1, {ref(0, 2)})}, 2, "text v3 posting block metadata is invalid"},
        {"tf 0", {entry("a", 1, {ref(0, 0, 0)})}, 400, "text v3 posting block metadata is invalid"},
        {"length 0", {entry("a", 1, {ref(0, 0, 1, 0)})}, 400, "text v3 posting block metadata is invalid"},
        {"blocks touch", {entry("a", 2, {ref(0, 5), ref(5, 6)})}, 400, "text v3 posting block metadata is invalid"},
        {"df 257 in one block", {entry("a", 257, {ref(0, 299)})}, 400,
         "text v3 term block count cannot contain its document frequency"},
        {"df 257 in two blocks", {entry("a", 257, {ref(0, 255), ref(256, 256)})}, 400, ""},
        {"df 5 over ordinals 10 to 12", {entry("a", 5, {ref(10, 12)})}, 400,
         "text v3 posting block document ranges are invalid"},
        {"df 3 over ordinals 10 to 12", {entry("a", 3, {ref(10, 12)})}, 400, ""},
    };
    for (const Case& c : cases) {
        // The directory bounds are taken from the entries themselves, so they agree in each case.
        // The unordered case a, c, b therefore fails on its inner order and not on its ends.
        DictionaryBlockRef d{c.entries.empty() ? "" : c.entries.front().term,
                             c.entries.empty() ? "" : c.entries.back().term, {}};
        EXPECT_EQ(message_of(validate_dictionary_block(c.entries, d, c.n, F)),
                  c.message.empty() ? "ok" : invariant_text(c.message))
            << c.name;
    }
    const std::vector<TermEntry> two = {entry("a", 1, {ref(0, 0)}), entry("b", 1, {ref(0, 0)})};
    // Here the entries are in order, but the directory promises "c" as the last term where the
    // block ends with "b".
    EXPECT_EQ(message_of(validate_dictionary_block(two, {"a", "c", {}}, 10, F)),
              invariant_text("text v3 dictionary block bounds/order mismatch"));

    std::string raw = testing::dictionary_raw(two);
    EXPECT_EQ(*decode_dictionary_block(raw), two);
    // One byte too many and one too few: the decoder must consume exactly the whole block.
    EXPECT_EQ(message_of(decode_dictionary_block(raw + "!")),
              invariant_text("text v3 dictionary block decode failed: Slice had bytes remaining after deserialization"));
    EXPECT_EQ(message_of(decode_dictionary_block(raw.substr(0, raw.size() - 1))).rfind(invariant_text("text v3 dictionary block decode failed: "), 0), 0u);
}

// --- Posting blocks and varints ---

std::string varints(std::initializer_list<uint64_t> values) {
    std::string out;
    for (uint64_t v : values) append_varint(out, v);
    return out;
}

TEST(TextV3Checks, PostingBlockDecodingTable) {
    std::string count_256 = varints({256});
    // Only the count, with no records behind it. The limit message is expected, not a truncation,
    // so the count has to be checked before any record is read.
    std::string count_257 = varints({257});
    // The first ordinal is absolute and the others are steps of 1, giving documents 0 to 255, each
    // with one token at position 0.
    for (uint32_t i = 0; i < 256; ++i) count_256 += varints({i == 0 ? 0u : 1u, 1, 1, 1, 0});
    // Nine bytes carry 63 bits, so the tenth has room for one more: 1 sets bit 63 and gives 2^63,
    // while 2 would need bit 64. The first is a sound varint that is merely too large for a
    // document ordinal, and the two refusals differ accordingly.
    const std::string ten_ones = std::string(9, '\x80') + '\x01';
    const std::string ten_twos = std::string(9, '\x80') + '\x02';
    struct Case {
        const char* name;
        std::string raw;
        uint32_t n = 1000;
        std::string message;
    };
    // The numbers are the posting count, then for each posting the ordinal or step, tf, length,
    // position count and position steps. In "position at the length", position 4 in a document of
    // length 4 is one past the last valid position, 3. A step of 0 repeats an ordinal or a
    // position and is refused in both places. In "positions past the payload", three positions are
    // announced with two bytes left, and the count itself is refused. UINT32_MAX - 1 plus 2 is
    // 2^32, just over the limit.
    const std::vector<Case> cases = {
        {"256 postings", count_256, 1000, ""},
        {"257 postings", count_257, 1000, "text v3 posting block has 257 records, limit is 256"},
        {"no postings", varints({0}), 1000, ""},
        {"truncated", varints({1, 3, 1}), 1000, "text v3 varint is truncated"},
        {"tenth byte 1", varints({1}) + ten_ones, 1000, "text v3 document delta exceeds u32"},
        {"tenth byte 2", varints({1}) + ten_twos, 1000, "text v3 varint overflows u64"},
        {"tf above u32", varints({1, 0, uint64_t{1} << 32}), 1000, "text v3 term frequency exceeds u32"},
        {"length above u32", varints({1, 0, 1, uint64_t{1} << 32}), 1000, "text v3 document length exceeds u32"},
        {"position delta above u32", varints({1, 0, 1, 5, 1, uint64_t{1} << 32}), 1000, "text v3 position delta exceeds u32"},
        {"ordinal at N", varints({1, 7, 1, 1, 1, 0}), 7, "text v3 posting document ordinal is invalid"},
        {"repeated ordinal", varints({2, 3, 1, 1, 1, 0, 0, 1, 1, 1, 0}), 1000, "text v3 posting document ordinal is invalid"},
        {"delta overflows", varints({2, 5, 1, 1, 1, 0, UINT32_MAX, 1, 1, 1, 0}), UINT32_MAX,
         "text v3 document delta overflows"},
        {"tf 0", varints({1, 0, 0, 1, 0}), 1000, "text v3 term frequency/position count is invalid"},
        {"tf above length", varints({1, 0, 2, 1, 2, 0, 1}), 1000, "text v3 term frequency/position count is invalid"},
        {"tf 3, two positions", varints({1, 0, 3, 9, 2, 0, 1, 1}), 1000, "text v3 term frequency/position count is invalid"},
        {"positions past the payload", varints({1, 0, 3, 9, 3, 0, 1}), 1000,
         "text v3 position count exceeds the remaining posting payload"},
        {"deltas 3 then 0", varints({1, 0, 2, 9, 2, 3, 0}), 1000, "text v3 posting positions are invalid"},
        {"position at the length", varints({1, 0, 1, 4, 1, 4}), 1000, "text v3 posting positions are invalid"},
        {"position sum overflows", varints({1, 0, 2, UINT32_MAX, 2, UINT32_MAX - 1, 2}), 1000, "text v3 position delta overflows"},
        {"trailing byte", varints({1, 0, 1, 1, 1, 0, 0}), 1000, "text v3 posting block has trailing bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of(decode_posting_block(c.raw, c.n)), c.message.empty() ? "ok" : invariant_text(c.message))
            << c.name;
    }

    // pos is advanced past the bytes read, so it doubles as the length of the varint.
    size_t pos = 0;
    EXPECT_EQ(*read_varint(ten_ones, pos), uint64_t{1} << 63);
    EXPECT_EQ(pos, 10u);

    const std::vector<Posting> two = {{5, 2, 10, {3, 7}}, {9, 1, 4, {0}}};
    struct Meta {
        const char* name;
        PostingBlockRef ref;
        bool ok;
    };
    // Each row after the first changes one field. Equality is required: a tf of 3 would still be
    // an upper bound for this block, yet it is refused.
    for (const Meta& m : std::vector<Meta>{{"exact", {{}, 5, 9, 2, 4}, true},
                                           {"first", {{}, 4, 9, 2, 4}, false},
                                           {"last", {{}, 5, 10, 2, 4}, false},
                                           {"tf", {{}, 5, 9, 3, 4}, false},
                                           {"length", {{}, 5, 9, 2, 5}, false}}) {
        EXPECT_EQ(message_of(validate_posting_block_meta(two, m.ref)),
                  m.ok ? "ok" : invariant_text("text v3 posting block metadata does not match its payload"))
            << m.name;
    }
    EXPECT_EQ(message_of(validate_posting_block_meta({}, {{}, 5, 9, 2, 4})), invariant_text("text v3 posting block is empty"));
}

TEST(TextV3Checks, BlockDecodingTable) {
    const std::string raw = "hello, posting";
    // The cases below keep these stored bytes and alter the reference, or the other way round, so
    // that one check at a time is hit.
    auto [stored, ref] = testing::store_block(raw, 8);
    EXPECT_EQ(*decode_block(stored, ref, kPosting), raw);

    std::string flipped = stored;
    flipped[stored.size() / 2] ^= 4;
    BlockRef long_raw = ref;
    long_raw.raw_length = 268435457;
    // The stored bytes and their checksum stay valid; only the promised raw length is off by one.
    // The stream unpacks to 14 bytes where 13 or 15 are expected, and both directions must be
    // refused.
    BlockRef short_raw = ref;
    short_raw.raw_length = static_cast<uint32_t>(raw.size() - 1);
    BlockRef more_raw = ref;
    more_raw.raw_length = static_cast<uint32_t>(raw.size() + 1);
    const std::string junk = "not a zstd frame";
    // Length and checksum fit the junk, so it passes both checks and reaches the decompressor,
    // whose refusal is the one under test.
    const BlockRef junk_ref{8, static_cast<uint32_t>(junk.size()), 5, crc32(junk)};
    struct Case {
        const char* name;
        std::string stored;
        BlockRef ref;
        std::string_view label;
        std::string message;
    };
    const std::string n = std::to_string(raw.size());
    const std::vector<Case> cases = {
        {"short range", stored.substr(1), ref, kPosting,
         "text v3 posting range returned " + std::to_string(stored.size() - 1) + " bytes, expected " + std::to_string(stored.size())},
        {"stored byte", flipped, ref, kPosting, "text v3 posting block checksum mismatch"},
        {"stored byte, dictionary", flipped, ref, kDictionary, "text v3 dictionary block checksum mismatch"},
        {"raw above 256 MiB", stored, long_raw, kPosting, "text v3 posting raw block length exceeds the format limit"},
        {"overlong stream", stored, short_raw, kPosting,
         "text v3 decompressed block range returned " + n + " bytes, expected " + std::to_string(raw.size() - 1)},
        {"short stream", stored, more_raw, kPosting,
         "text v3 decompressed block range returned " + n + " bytes, expected " + std::to_string(raw.size() + 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_of(decode_block(c.stored, c.ref, c.label)), invariant_text(c.message)) << c.name;
    EXPECT_EQ(message_of(decode_block(junk, junk_ref, kPosting)).rfind(invariant_text("text v3 posting decompression failed: "), 0), 0u);
}

TEST(TextV3Checks, DirectoryLookup) {
    const std::vector<DictionaryBlockRef> directory = {{"b", "d", {}}, {"f", "h", {}}};
    struct Case {
        const char* term;
        std::optional<size_t> index;
        bool may_contain;
    };
    // The index is that of the first block whose last term is not below the wanted one, and
    // may_contain says whether the block's first term is not above it. "da" falls in the gap
    // between "d" and "f": block 1 is found but cannot hold it. "i" is above the last block, so
    // nothing is found.
    for (const Case& c : std::vector<Case>{{"a", 0, false}, {"b", 0, true}, {"c", 0, true}, {"d", 0, true},
                                           {"da", 1, false}, {"e", 1, false}, {"h", 1, true}, {"i", std::nullopt, false}}) {
        const auto hit = find_dictionary_block(directory, c.term);
        ASSERT_EQ(hit.has_value(), c.index.has_value()) << c.term;
        if (hit) {
            EXPECT_EQ(hit->index, *c.index) << c.term;
            EXPECT_EQ(hit->may_contain, c.may_contain) << c.term;
        }
    }
}

// --- Whole-object verification ---

TEST(TextV3Checks, WholeObjectVerificationTable) {
    const std::vector<std::vector<std::string>> docs = {{"x", "y"}, {"x"}, {"y", "z", "x"}};
    // Each document's NodeId with its length, which has to equal its number of tokens in docs: 2,
    // 1 and 3.
    std::vector<std::pair<NodeId, uint32_t>> table = {{node(1), 2}, {node(2), 1}, {node(3), 3}};
    const auto postings = testing::postings_of(docs);
    // The unchanged parts must verify first; otherwise the refusals below could come from the
    // assembly itself.
    ASSERT_TRUE(verify_object(assemble(table, postings).object).ok());

    auto swapped = table;
    // Only the ids change places. The lengths stay with their ordinals, so the postings still
    // agree with the table and the order is the only fault.
    std::swap(swapped[0].first, swapped[1].first);
    auto wrong_length = table;
    // Ordinal 1 holds the single token "x", so its postings say length 1 while the table now says
    // 2.
    wrong_length[1].second = 2;
    struct Case {
        const char* name;
        std::string object;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unsorted documents", assemble(swapped, postings).object, "text v3 document table is not strictly sorted by NodeId"},
        {"document length", assemble(wrong_length, postings).object, "text v3 posting document length mismatch for ordinal 1"},
        {"term count", assemble(table, postings, 256, 128, {}, [](Footer& f) { f.term_count = 4; }).object,
         "text v3 footer declares 4 terms, decoded 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(verify_object(c.object)), invariant_text(c.message)) << c.name;

    // A df that the block ranges could hold but the postings do not reach.
    const auto short_df = assemble(table, {{"x", {{0, 1, 2, {0}}, {2, 1, 3, {2}}}}}, 2, 128,
                                   [](std::vector<TermEntry>& e) { e[0].df = 3; });
    EXPECT_EQ(message_of(verify_object(short_df.object)), invariant_text("text v3 term \"x\" has invalid document frequency/order"));
}

}  // namespace
}  // namespace korvel::text_v3
