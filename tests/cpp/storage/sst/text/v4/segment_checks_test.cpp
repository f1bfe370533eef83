/*
 * Tests the validation that a text segment passes through, from opening the object down to single
 * postings. A small valid segment is the starting point for the open tests: each case changes one
 * thing and expects the message of the check that refuses it. Later tests call the layout,
 * directory, block and posting checks directly with values made by hand. Since messages are
 * compared exactly, the cases also fix the order of the checks, and an edit must satisfy the
 * earlier ones to reach its target.
 */
#include "storage/sst/text/v4/segment_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/compress.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "text_v4_read_test_util.h"

namespace korvel::text_v4 {
namespace {

using read_testing::build_segment;
using read_testing::Doc;
using read_testing::invariant_text;
using read_testing::Segment;
using read_testing::SegmentOptions;

// Six documents, two filter properties (one sparse, one dense), several posting and dictionary
// blocks.
Segment small_base() {
    std::vector<Doc> docs;
    const char* texts[] = {"the cat sat on the mat", "a dog and a cat",     "cat cat cat",
                           "zebra crossing ahead",   "the quick brown fox", "dogs bark at cats"};
    for (int i = 0; i < 6; ++i) {
        // "ann" holds documents 0 and 3 and "bob" the other four; the flag splits the six evenly.
        // A cardinality of 7 is therefore more than the table has rows.
        docs.push_back({texts[i],
                        {{"author", FilterValue::of_str(i % 3 == 0 ? "ann" : "bob")},
                         {"flag", FilterValue::of_bool(i % 2 == 0)}}});
    }
    SegmentOptions o;
    o.filter_properties = {"author", "flag"};
    // Tiny block sizes force several blocks even from six short texts, so the checks between
    // neighbouring blocks have something to compare.
    o.posting_block = 2;
    o.dictionary_block = 3;
    return build_segment(docs, o);
}

// Turns success into the text "ok", so one string comparison covers both a wrong message and an
// object that opened unexpectedly.
std::string open_error(const Segment& s) {
    auto r = open_segment(s.source(), s.state, s.segment);
    return r.ok() ? std::string("ok") : r.error().message();
}

// Each case changes one thing of a valid object and names the check that must refuse it, in the
// order the open runs them.
TEST(TextV4SegmentChecks, OpenRefusesEachBrokenRuleWithItsMessage) {
    const Segment base = small_base();
    ASSERT_EQ(open_error(base), "ok");
    // The cases below index the second dictionary block and the second filter property, so the
    // fixture must have both.
    ASSERT_GE(base.footer.sparse_dictionary.size(), 2u);
    ASSERT_EQ(base.footer.filter_directory.size(), 2u);

    struct Case {
        const char* name;
        std::function<void(Segment&)> change;
        std::string message;
    };
    const std::string trailer_magic(kTrailerMagic);
    // Cases that edit the object directly test the outer bytes: leading magic, trailer and footer
    // checksum. Cases that edit s.footer reseal it, so the change gets past the checksum and meets
    // the rule behind it. The last 20 bytes are the trailer magic, the footer length at size - 12,
    // and the checksum.
    const std::vector<Case> cases = {
        {"27 bytes", [](Segment& s) { s.object = s.object.substr(0, 27); }, "text v4 body is too short"},
        {"28 bytes reach the probes",
         [&](Segment& s) { s.object = std::string(kSegmentMagic) + trailer_magic + std::string(12, '\0'); },
         "text v4 footer length is invalid"},
        {"magic", [](Segment& s) { s.object[0] = 'X'; }, "text v4 magic/trailer range probes are malformed"},
        {"trailer magic", [](Segment& s) { s.object[s.object.size() - 20] = 'X'; },
         "text v4 trailer magic/length mismatch"},
        {"footer length 0", [](Segment& s) { le::store_u64(s.object.data() + s.object.size() - 12, 0); },
         "text v4 footer length is invalid"},
        {"footer length 0x8000001",
         [](Segment& s) { le::store_u64(s.object.data() + s.object.size() - 12, 0x8000001); },
         "text v4 footer length is invalid"},
        {"footer before object",
         [](Segment& s) { le::store_u64(s.object.data() + s.object.size() - 12, s.object.size() - 19); },
         "text v4 footer starts before object"},
        {"footer crc", [](Segment& s) { s.object[s.footer_offset + 3] ^= 1; }, "text v4 footer checksum mismatch"},
        {"footer trailing byte",
         [](Segment& s) {
             // The extra byte is added to the encoded footer and sealed as it is. The checksum
             // therefore holds, and only the decoder can notice that input is left over.
             std::string bytes = *encode_footer(s.footer) + "x";
             s.seal_raw(s.body(), bytes);
         },
         "text v4 footer decode failed: Slice had bytes remaining after deserialization"},
        {"footer version", [](Segment& s) { s.footer.version = 2; s.reseal(); },
         "text v4 footer version/generation kind is unsupported"},
        {"vector generation", [](Segment& s) { s.state.kind = SearchIndexKind::Vector; },
         "text v4 footer version/generation kind is unsupported"},
        {"version table at 9", [](Segment& s) { s.footer.binding.version_table.offset = 9; s.reseal(); },
         "text v4 version table does not immediately follow magic"},
        {"negative base count", [](Segment& s) { s.footer.base_doc_count = -1; s.reseal(); },
         "text v4 base document count is negative or exceeds u64"},
        {"negative base length", [](Segment& s) { s.footer.base_total_len = -1; s.reseal(); },
         "text v4 base total length is negative or exceeds u64"},
        {"content digest", [](Segment& s) { s.segment.content_xxh3 ^= 1; s.footer.binding.segment = s.segment;
             // The digest changes in the segment entry and in the footer alike, so comparing those
             // two would find no difference; the refusal has to come from the content.
             std::string bytes = *encode_footer(s.footer); s.seal_raw(s.body(), bytes); },
         "text v4 footer disagrees with segment statistics/content"},
        {"base counts 5 of a table of 6",
         [](Segment& s) {
             // The base count and the segment statistics both say 5 and agree with each other. The
             // version table still holds 6, which shows that the counts are checked against it as
             // well.
             s.footer.base_doc_count = 5;
             s.footer.binding.segment.stats.doc_count = SearchStatValue::of_absolute(5);
             s.reseal();
         },
         "text v4 footer disagrees with segment statistics/content"},
        {"filter names", [](Segment& s) { s.footer.binding.segment.complete_filter_properties = {"author"}; s.reseal(); },
         "text v4 footer disagrees with segment statistics/content"},
        {"document table digest", [](Segment& s) { s.footer.document_table.digest = 0; s.reseal(); },
         "text v4 document table reference is inconsistent"},
        {"document table length", [](Segment& s) { s.footer.document_table.length += 40; s.reseal(); },
         "text v4 document table reference is inconsistent"},
        {"postings digest", [](Segment& s) { s.footer.postings.digest = 0; s.reseal(); },
         "text v4 postings region reference is inconsistent"},
        {"postings start", [](Segment& s) { s.footer.postings.offset += 1; s.reseal(); },
         "text v4 postings region reference is inconsistent"},
        {"postings overflow", [](Segment& s) { s.footer.postings.length = UINT64_MAX; s.reseal(); },
         "text v4 postings region overflows"},
        {"postings overlap footer", [](Segment& s) { s.footer.postings.length = s.footer_offset; s.reseal(); },
         "text v4 postings region overlaps footer"},
        {"postings one byte longer", [](Segment& s) { s.footer.postings.length += 1; s.reseal(); },
         "text v4 dictionary block ranges are not contiguous"},
        {"dictionary bound repeated",
         [](Segment& s) {
             // The second block now starts with the term that ends the first. Block ranges may not
             // share a bound, or a lookup of that term could go to either block.
             s.footer.sparse_dictionary[1].first_term = s.footer.sparse_dictionary[0].last_term;
             s.reseal();
         },
         "text v4 sparse dictionary is not strictly ordered"},
        {"dictionary entry count 0", [](Segment& s) { s.footer.sparse_dictionary[0].entry_count = 0; s.reseal(); },
         "text v4 sparse dictionary is not strictly ordered"},
        {"dictionary first above last",
         [](Segment& s) { std::swap(s.footer.sparse_dictionary[0].first_term, s.footer.sparse_dictionary[0].last_term);
                          s.reseal(); },
         "text v4 sparse dictionary is not strictly ordered"},
        {"dictionary block overflows",
         [](Segment& s) { s.footer.sparse_dictionary[0].block.offset = UINT64_MAX; s.reseal(); },
         "text v4 block range overflows"},
        {"dictionary stored length 0", [](Segment& s) { s.footer.sparse_dictionary[0].block.stored_len = 0; s.reseal(); },
         "text v4 block reference exceeds wire limits"},
        {"dictionary raw digest 0", [](Segment& s) { s.footer.sparse_dictionary[1].block.raw_xxh3 = 0; s.reseal(); },
         "text v4 block reference exceeds wire limits"},
        {"dictionary gap", [](Segment& s) { s.footer.sparse_dictionary[1].block.offset += 1; s.reseal(); },
         "text v4 dictionary block ranges are not contiguous"},
        {"filter property order",
         [](Segment& s) {
             // The name list is changed along with the directory, so the comparison of names
             // passes and the strict order is what refuses the repeated property.
             s.footer.filter_directory[1].property = "author";
             s.footer.binding.segment.complete_filter_properties = {"author", "author"};
             s.reseal();
         },
         "text v4 filter directory is not strictly ordered"},
        {"filter rows", [](Segment& s) { s.footer.filter_directory[0].row_count += 1; s.reseal(); },
         "text v4 filter directory is inconsistent"},
        {"filter values repeated",
         [](Segment& s) {
             // Two equal values in one property would make it unclear which posting answers a
             // lookup, so values must increase strictly.
             auto& v = s.footer.filter_directory[0].values;
             v[1].value = v[0].value;
             s.reseal();
         },
         "text v4 filter directory is inconsistent"},
        {"filter cardinality 0", [](Segment& s) { s.footer.filter_directory[0].values[0].cardinality = 0; s.reseal(); },
         "text v4 filter cardinality is inconsistent"},
        {"filter cardinality above rows",
         [](Segment& s) { s.footer.filter_directory[0].values[0].cardinality = 7; s.reseal(); },
         "text v4 filter cardinality is inconsistent"},
        {"sparse filter raw length 0",
         [](Segment& s) { s.footer.filter_directory[0].values[0].block.raw_len = 0; s.reseal(); },
         "text v4 sparse filter posting length is inconsistent"},
        {"dense filter raw length",
         [](Segment& s) {
             // Only the label changes. A bitmap over six rows takes one 8-byte word, which the
             // sparse bytes stored there do not fill.
             auto& v = s.footer.filter_directory[0].values[0];
             v.posting = search_delta::FilterPostingKind::Dense;
             s.reseal();
         },
         "text v4 dense filter posting length is inconsistent"},
        {"filter block digest 0",
         [](Segment& s) { s.footer.filter_directory[1].values[0].block.raw_xxh3 = 0; s.reseal(); },
         "text v4 block reference exceeds wire limits"},
        {"filter block gap", [](Segment& s) { s.footer.filter_directory[1].values[1].block.offset += 1; s.reseal(); },
         "text v4 filter posting block ranges are not contiguous"},
        {"filter block overflows",
         [](Segment& s) { s.footer.filter_directory[1].values[1].block.offset = UINT64_MAX; s.reseal(); },
         "text v4 block range overflows"},
        {"stray byte before footer", [](Segment& s) { s.reseal(s.body() + "x"); },
         "text v4 payload blocks do not end at footer"},
    };
    for (const Case& c : cases) {
        // Works on a copy, so a case never sees the change made by an earlier one.
        Segment s = base;
        c.change(s);
        EXPECT_EQ(open_error(s), invariant_text(c.message)) << c.name;
    }
    // The version table's counts stop a forged document count before the layout sees it.
    TextV4Footer f = base.footer;
    // 2^62 entries of 40 bytes exceed 64 bits, so the multiplication itself has to be checked.
    f.document_table.count = uint64_t{1} << 62;
    EXPECT_EQ(validate_footer_layout(f, base.footer_offset).error().message(),
              invariant_text("text v4 document table length overflows"));
    // Now the product fits: it is UINT64_MAX - 15. The table also starts right where the version
    // table ends, at UINT64_MAX - 16 + 8, so the first failure is offset plus length.
    f.document_table.count = UINT64_MAX / 40;
    f.document_table.length = f.document_table.count * 40;
    f.document_table.offset = UINT64_MAX - 8;
    f.binding.version_table.offset = UINT64_MAX - 16;
    f.binding.version_table.length = 8;
    EXPECT_EQ(validate_footer_layout(f, base.footer_offset).error().message(),
              invariant_text("text v4 document table range overflows"));
    // The document table still overflows, but the version table's range is computed first and is
    // the one reported.
    f.binding.version_table.length = UINT64_MAX;
    EXPECT_EQ(validate_footer_layout(f, base.footer_offset).error().message(),
              invariant_text("text v4 version range overflows"));
}

TEST(TextV4SegmentChecks, SegmentsWithoutBlocksAndDeltasWithNegativeCountsOpen) {
    // Only deletes: no postings, no dictionary, negative document and length changes.
    SegmentOptions delta;
    delta.delta = true;
    Segment s = build_segment({{"gone away", {}, true}, {"also gone", {}, true}}, delta);
    // Two deletions give a count of -2 and no postings. An empty postings region and an absent
    // dictionary are valid for a delta.
    EXPECT_EQ(s.footer.base_doc_count, -2);
    EXPECT_EQ(s.footer.postings.length, 0u);
    EXPECT_EQ(open_error(s), "ok");
    // The same bytes described as a base: the entry's statistics and role disagree.
    Segment b = s;
    // Only the role changes. A count of -2 is a meaningful change for a delta but impossible for a
    // base.
    b.footer.binding.segment.role = SearchSegmentRole::Base;
    b.reseal();
    EXPECT_EQ(open_error(b), invariant_text("text v4 base document count is negative or exceeds u64"));
}

TEST(TextV4SegmentChecks, FilterValueOrderIsKindThenBitPattern) {
    FilterPropertyRef p{"p", 4, {}};
    auto value = [](FilterValue v) {
        FilterValueRef r;
        r.value = std::move(v);
        r.cardinality = 1;
        // The smallest block reference that passes the wire limits: stored length, raw length and
        // raw digest are all nonzero.
        r.block = {0, 1, 1, 0, 1};
        return r;
    };
    // Integers come before doubles, so 5 precedes 1.0. Among doubles the bits decide: -1.0 has the
    // sign bit set and sorts after 1.0. Sorting by numeric value would be refused here.
    p.values = {value(FilterValue::of_i64(5)), value(FilterValue::of_f64(1.0)), value(FilterValue::of_f64(-1.0))};
    EXPECT_TRUE(validate_filter_directory(p, 4).ok());
    // Equal values are refused, as the order has to be strict.
    p.values = {value(FilterValue::of_f64(1.0)), value(FilterValue::of_f64(1.0))};
    EXPECT_EQ(validate_filter_directory(p, 4).error().message(),
              invariant_text("text v4 filter directory is inconsistent"));
}

// The CRC covers the stored, compressed bytes and the digest covers the raw ones, so each stage of
// decoding has its own check. The offset stays 0 because decode_block is handed the bytes
// themselves.
SearchBlockRef block_of(std::string_view stored, std::string_view raw) {
    return {0, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()), crc32(stored),
            search_delta::xxh3_nonzero(raw)};
}

TEST(TextV4SegmentChecks, DecodeBlockChecksInOrder) {
    const std::string raw(300, 'a');
    const std::string stored = *compress::zstd_compress(raw, 3);
    const SearchBlockRef good = block_of(stored, raw);
    EXPECT_EQ(*decode_block(stored, good, "posting block"), raw);

    const std::string bomb = *compress::zstd_compress(std::string(1300, 'a'), 3);
    // Stored length and CRC are right for these bytes, but the raw length claims 300 while the
    // stream expands to 1300. Decoding stops at 301 bytes, enough to prove the mismatch without
    // unpacking the rest.
    SearchBlockRef bomb_ref = block_of(bomb, raw);
    struct Case {
        const char* name;
        std::string stored;
        SearchBlockRef ref;
        std::string message;
    };
    // Copies the valid reference and changes one field, so each case differs from it in a single
    // point.
    auto with = [&](auto change) {
        SearchBlockRef r = good;
        change(r);
        return r;
    };
    // The stored length is compared before the wire limits: a reference with length 0 but bytes
    // present reports the length. The raw digest is compared last, after the decoded size has been
    // found right.
    const std::vector<Case> cases = {
        {"short", stored.substr(1), good, "text v4 posting block range returned " + std::to_string(stored.size() - 1) +
                                              " bytes, expected " + std::to_string(stored.size())},
        {"crc", stored, with([](auto& r) { r.crc32 ^= 1; }), "text v4 posting block compressed checksum mismatch"},
        {"stored length 0 with bytes", stored, with([](auto& r) { r.stored_len = 0; }),
         "text v4 posting block range returned " + std::to_string(stored.size()) + " bytes, expected 0"},
        {"stored length 0, empty CRC matched", "", {0, 0, 300, 0, 5}, "text v4 block reference exceeds wire limits"},
        {"raw length 0", stored, with([](auto& r) { r.raw_len = 0; }), "text v4 block reference exceeds wire limits"},
        {"raw digest 0", stored, with([](auto& r) { r.raw_xxh3 = 0; }), "text v4 block reference exceeds wire limits"},
        {"bomb capped at raw + 1", bomb, bomb_ref, "text v4 posting block range returned 301 bytes, expected 300"},
        {"short stream", stored, with([](auto& r) { r.raw_len = 400; }),
         "text v4 posting block range returned 300 bytes, expected 400"},
        {"raw digest", stored, with([](auto& r) { r.raw_xxh3 ^= 2; }), "text v4 posting block raw checksum mismatch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_block(c.stored, c.ref, "posting block").error().message(), invariant_text(c.message)) << c.name;
    }
    // Length and CRC match the junk, so the failure comes from the decompressor. Only the start of
    // the message is compared, since its tail is the library's own text.
    const std::string junk = "not a zstd frame";
    auto r = decode_block(junk, block_of(junk, raw), "dictionary block");
    EXPECT_EQ(r.error().message().rfind(invariant_text("text v4 dictionary block decode failed: "), 0), 0u)
        << r.error().message();
}

// By default the block occupies bytes 100 to 110, which matches the start of the postings region
// in the dictionary tests.
TextV4PostingBlockMeta meta(uint64_t first, uint64_t last, uint32_t n, uint32_t max_tf, uint32_t min_len,
                            uint64_t offset = 100, uint32_t stored = 10) {
    return {first, last, n, max_tf, min_len, {offset, stored, 20, 1, 1}};
}

TEST(TextV4SegmentChecks, DictionaryBlockAgainstDirectoryAndRole) {
    TextV4DictionaryBlockRef sparse{"a", "c", 2, {}};
    auto entry = [](std::string term, int64_t df, uint64_t live, std::vector<TextV4PostingBlockMeta> blocks) {
        return TextV4TermDirectoryEntry{std::move(term), df, live, std::move(blocks)};
    };
    // Three blocks of 10 bytes fill the region from 100 to 130 without a gap, also across the
    // change of term. The first term's 3 live documents are the 2 + 1 postings of its two blocks.
    const std::vector<TextV4TermDirectoryEntry> good = {
        entry("a", 3, 3, {meta(0, 4, 2, 1, 1, 100), meta(5, 9, 1, 2, 3, 110)}), entry("c", 1, 1, {meta(2, 2, 1, 1, 1, 120)})};
    EXPECT_TRUE(validate_dictionary_block(good, sparse, 100, 30, false).ok());

    struct Case {
        const char* name;
        std::function<void(std::vector<TextV4TermDirectoryEntry>&)> change;
        // Passed as the last argument. The zero posting count is tried in a delta because a base,
        // where df must equal live df, would refuse the term's statistics first.
        bool delta;
        std::string message;
    };
    // Edits sit right at their limits. A block at 121 would end at 131, one past the region. A
    // second block starting at ordinal 4 repeats the last ordinal of the first. An offset of 111
    // leaves a one-byte gap after 110. A delta term with df 0 and live df 0 says nothing and is
    // refused too.
    const std::vector<Case> cases = {
        {"count", [](auto& e) { e.pop_back(); }, false, "text v4 dictionary block disagrees with sparse directory"},
        {"last term", [](auto& e) { e[1].term = "d"; }, false, "text v4 dictionary block disagrees with sparse directory"},
        {"order", [](auto& e) { e[0].term = "c"; e[1].term = "c"; }, false,
         "text v4 dictionary block disagrees with sparse directory"},
        {"base df above live", [](auto& e) { e[0].df = 4; }, false, "text v4 term entry statistics are inconsistent"},
        {"base df -1 live 0",
         [](auto& e) { e[1].df = -1; e[1].live_df = 0; e[1].blocks.clear(); }, false,
         "text v4 term entry statistics are inconsistent"},
        {"delta df 0 live 0",
         [](auto& e) { e[1].df = 0; e[1].live_df = 0; e[1].blocks.clear(); }, true,
         "text v4 term entry statistics are inconsistent"},
        {"live df not the postings", [](auto& e) { e[0].live_df = 4; e[0].df = 4; }, false,
         "text v4 term entry statistics are inconsistent"},
        {"posting count 0", [](auto& e) { e[1].blocks[0].posting_count = 0; e[1].live_df = 0; e[1].df = 1; }, true,
         "text v4 posting directory is inconsistent"},
        {"max tf 0", [](auto& e) { e[1].blocks[0].max_tf = 0; }, false, "text v4 posting directory is inconsistent"},
        {"first above last", [](auto& e) { e[1].blocks[0].first_ordinal = 3; }, false,
         "text v4 posting directory is inconsistent"},
        {"before region", [](auto& e) { e[1].blocks[0].block.offset = 99; }, false,
         "text v4 posting directory is inconsistent"},
        {"past region", [](auto& e) { e[1].blocks[0].block.offset = 121; }, false,
         "text v4 posting directory is inconsistent"},
        {"not contiguous", [](auto& e) { e[0].blocks[1].block.offset = 111; }, false,
         "text v4 posting directory is inconsistent"},
        {"ordinals overlap", [](auto& e) { e[0].blocks[1].first_ordinal = 4; }, false,
         "text v4 posting directory is inconsistent"},
        {"block overflows", [](auto& e) { e[1].blocks[0].block.offset = UINT64_MAX; }, false,
         "text v4 block range overflows"},
        {"wire limits", [](auto& e) { e[1].blocks[0].block.raw_xxh3 = 0; }, false,
         "text v4 block reference exceeds wire limits"},
    };
    for (const Case& c : cases) {
        auto e = good;
        c.change(e);
        EXPECT_EQ(validate_dictionary_block(e, sparse, 100, 30, c.delta).error().message(), invariant_text(c.message))
            << c.name;
    }
    // A term that only lost documents is valid in a delta.
    auto lost = good;
    // The same df of -1 without postings was refused for a base above; here it records one lost
    // document.
    lost[1] = entry("c", -1, 0, {});
    EXPECT_TRUE(validate_dictionary_block(lost, sparse, 100, 30, true).ok());
    // A region starting at UINT64_MAX with length 1 has no representable end, so this is refused
    // before blocks are placed in it.
    EXPECT_EQ(validate_dictionary_block(good, sparse, UINT64_MAX, 1, false).error().message(),
              invariant_text("text v4 postings region overflows"));
    EXPECT_EQ(decode_dictionary_entries("").error().message(), invariant_text("text v4 dictionary block length is invalid"));
    // The eight zero bytes decode as a complete list without entries, so the added byte is left
    // over and must not be ignored.
    EXPECT_EQ(decode_dictionary_entries(std::string(8, '\0') + "x").error().message(),
              invariant_text("text v4 dictionary block decode failed: Slice had bytes remaining after deserialization"));
}

// Encodes a posting block by hand: a 4-byte count, then for each posting an 8-byte ordinal, 4-byte
// document length, 4-byte tf and 4 bytes for each position. Building it apart from the production
// encoder lets the tests write invalid postings.
std::string posting_bytes(const std::vector<std::tuple<uint64_t, uint32_t, std::vector<uint32_t>>>& postings,
                          int32_t tf_change = 0) {
    std::string out(4, '\0');
    le::store_u32(out.data(), static_cast<uint32_t>(postings.size()));
    for (const auto& [ordinal, len, positions] : postings) {
        char head[16];
        le::store_u64(head, ordinal);
        le::store_u32(head + 8, len);
        le::store_u32(head + 12, static_cast<uint32_t>(positions.size() + tf_change));
        out.append(head, 16);
        for (uint32_t p : positions) {
            char b[4];
            le::store_u32(b, p);
            out.append(b, 4);
        }
    }
    return out;
}

TEST(TextV4SegmentChecks, PostingBlockDecodingChecksEveryPosting) {
    const auto good = posting_bytes({{3, 5, {0, 4}}, {7, 2, {1}}});
    // The directory entry has to repeat what the postings say: ordinals 3 to 7, two postings, a
    // largest tf of 2 and a shortest document of 2.
    const TextV4PostingBlockMeta m = meta(3, 7, 2, 2, 2);
    auto decoded = decode_posting_block(good, m);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, (std::vector<Posting>{{3, 5, {0, 4}}, {7, 2, {1}}}));

    struct Case {
        const char* name;
        std::string raw;
        TextV4PostingBlockMeta meta;
        std::string message;
    };
    // The valid block is 4 + 24 + 20 = 48 bytes. Cutting 8 leaves 12 bytes for the second 16-byte
    // posting head, while cutting 2 leaves the head whole and damages its position. A position
    // equal to the document length is already outside, as positions count from 0. The later
    // directory cases decode fully and fail only on the summary.
    const std::vector<Case> cases = {
        {"3 bytes", good.substr(0, 3), m, "text v4 posting block header is inconsistent"},
        {"count", good, meta(3, 7, 3, 2, 2), "text v4 posting block header is inconsistent"},
        {"count 0", posting_bytes({}), meta(3, 7, 0, 2, 2), "text v4 posting block disagrees with directory"},
        {"prefix truncated", good.substr(0, good.size() - 8), m, "text v4 posting prefix is truncated"},
        {"tf 0", posting_bytes({{3, 5, {}}, {7, 2, {1}}}), m, "text v4 posting tf/document length is invalid"},
        {"tf above length", posting_bytes({{3, 1, {0, 1}}, {7, 2, {1}}}), m,
         "text v4 posting tf/document length is invalid"},
        {"positions truncated", good.substr(0, good.size() - 2), m, "text v4 posting positions are truncated"},
        {"position at length", posting_bytes({{3, 5, {0, 5}}, {7, 2, {1}}}), m,
         "text v4 posting positions are inconsistent"},
        {"positions not ascending", posting_bytes({{3, 5, {4, 4}}, {7, 2, {1}}}), m,
         "text v4 posting positions are inconsistent"},
        {"trailing byte", good + "x", m, "text v4 posting block disagrees with directory"},
        {"first ordinal", good, meta(2, 7, 2, 2, 2), "text v4 posting block disagrees with directory"},
        {"ordinals repeat", posting_bytes({{7, 5, {0, 4}}, {7, 2, {1}}}), meta(7, 7, 2, 2, 2),
         "text v4 posting block disagrees with directory"},
        {"max tf", good, meta(3, 7, 2, 3, 2), "text v4 posting block disagrees with directory"},
        {"min length", good, meta(3, 7, 2, 2, 1), "text v4 posting block disagrees with directory"},
    };
    for (const Case& c : cases) {
        // Both the bytes and the directory entry come from the case, since either side can be the
        // one that is wrong.
        EXPECT_EQ(decode_posting_block(c.raw, c.meta).error().message(), invariant_text(c.message)) << c.name;
    }
}

TEST(TextV4SegmentChecks, FilterPostingsDenseAndSparse) {
    using search_delta::FilterPostingKind;
    // 65 rows need two 8-byte words. Bit 0 of the first byte stands for row 0, giving a
    // cardinality of 1.
    std::string bitmap(16, '\0');
    bitmap[0] = 1;
    EXPECT_TRUE(text_v4::decode_filter_posting(bitmap, 1, FilterPostingKind::Dense, 65).ok());
    bitmap[8] = 2;  // bit 65 of 65 rows
    // The two set bits equal the claimed cardinality of 2, so a count alone would pass. The
    // refusal is due to bit 65, as the last valid row is 64.
    EXPECT_EQ(text_v4::decode_filter_posting(bitmap, 2, FilterPostingKind::Dense, 65).error().message(),
              invariant_text("text v4 dense filter bitmap/cardinality is inconsistent"));
    // One 8-byte word covers only 64 rows, so its length is wrong for 65 whatever its bits are.
    EXPECT_EQ(text_v4::decode_filter_posting(bitmap.substr(8), 1, FilterPostingKind::Dense, 65).error().message(),
              invariant_text("text v4 dense filter bitmap length is inconsistent"));
    EXPECT_TRUE(text_v4::decode_filter_posting("", 0, FilterPostingKind::Dense, 0).ok());

    auto sparse = text_v4::decode_filter_posting("", 0, FilterPostingKind::Sparse, 10);
    ASSERT_TRUE(sparse.ok());
    EXPECT_TRUE(sparse->ordinals.empty());
    // Sparse postings store gaps: the first byte gives ordinal 2, and the second adds 3 to reach
    // 5.
    EXPECT_EQ(text_v4::decode_filter_posting(std::string("\x02\x03", 2), 2, FilterPostingKind::Sparse, 10)->ordinals,
              (std::vector<uint64_t>{2, 5}));
    struct Case {
        std::string raw;
        uint64_t cardinality;
        std::string message;
    };
    // A gap of 0 repeats ordinal 2, and a gap of 8 reaches 10, one past the last of ten rows. The
    // byte 0x82 announces a further byte: without it the number is cut off, and followed by 0x00
    // it spells 2 in two bytes where one is enough.
    const std::vector<Case> cases = {
        {std::string("\x02\x00", 2), 2, "text v4 sparse filter ordinals are not increasing"},
        {std::string("\x02\x08", 2), 2, "text v4 sparse filter ordinal leaves document table"},
        {std::string("\x02\x01\x01", 3), 2, "text v4 sparse filter posting has trailing bytes"},
        {std::string("\x02", 1), 0, "text v4 sparse filter posting has trailing bytes"},
        {std::string("\x82", 1), 1, "text v4 sparse varint is truncated"},
        {std::string("\x82\x00", 2), 1, "text v4 sparse varint is not canonical"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_v4::decode_filter_posting(c.raw, c.cardinality, FilterPostingKind::Sparse, 10).error().message(),
                  invariant_text(c.message))
            << c.message;
    }
}

TEST(TextV4SegmentChecks, DocumentEntriesStayInTheTable) {
    const Segment s = small_base();
    auto first = document_entry(s.footer, 0);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->start, s.footer.document_table.offset);
    // Entries are 40 bytes each, so the sixth ends at 6 * 40 = 240 bytes into the table. Ordinal 6
    // equals the count and is already outside.
    EXPECT_EQ(document_entry(s.footer, 5)->end, s.footer.document_table.offset + 240);
    EXPECT_EQ(document_entry(s.footer, 6).error().message(), invariant_text("text v4 document ordinal leaves table"));
    TextV4Footer f = s.footer;
    // The raised count lets the ordinal pass the range check, so the overflow check is reached:
    // UINT64_MAX / 20 entries of 40 bytes come to about twice what 64 bits hold.
    f.document_table.count = UINT64_MAX;
    EXPECT_EQ(document_entry(f, UINT64_MAX / 20).error().message(), invariant_text("text v4 document offset overflows"));
}

TEST(TextV4SegmentChecks, FooterDecodingBounds) {
    EXPECT_EQ(decode_footer("").error().message(), invariant_text("text v4 footer length is invalid"));
    // Three bytes are too few to decode a footer. Only the fixed start of the message is compared,
    // because the rest is the decoder's own wording.
    EXPECT_EQ(decode_footer(std::string(3, '\0')).error().message().rfind(invariant_text("text v4 footer decode failed: "), 0),
              0u);
    // A footer of 11 bytes cannot end at 10, as its start would be negative. At exactly 10 it
    // starts at offset 0, which this helper still accepts.
    EXPECT_EQ(error_footer_starts_before_object(10, 11).error().message(),
              invariant_text("text v4 footer starts before object"));
    EXPECT_EQ(*error_footer_starts_before_object(10, 10), 0u);
}

}  // namespace
}  // namespace korvel::text_v4
