// Every open and decode check of a vector delta segment, each reached by a one-field change to
// a valid object, and a sweep that flips every byte of a small object.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "v6_fixture.h"

namespace korvel::vector::v6::testing {
namespace {

using search_delta::FilterValue;

// Feeds deliberately altered inputs to the open and decode functions and compares the exact error
// text, which pins both the check that answers and its place in the order. Open tests take the
// object from sample(), change its bytes, its parsed footer or the segment reference, and pass the
// result to open_outcome, which gives "ok" or the message. Edited footers go through
// with_footer_bytes, after reseal when a later check is the target. Decode tests hand small built
// blocks, pages and postings straight to the decoders.
std::string invariant_text(const StorageError& e) {
    if (auto* i = e.get_if<storage_error::Invariant>()) return i->message;
    return "other: " + e.message();
}

// A valid object: 5 rows in pages of 2 (3 pages), two properties, sparse and dense postings,
// and one suppression.
struct Sample {
    std::string bytes;
    SearchSegmentRef segment;
    Footer footer;
    uint64_t footer_start = 0;
};

// Finds the footer from the end of the object. The last 20 bytes are an 8-byte magic, a u64 footer
// length and a u32 checksum, so the length sits at size - 12 and the footer starts at size - 20 -
// len.
Sample sample(uint32_t dim = 3) {
    const Built built = sample_segment(dim);
    Sample s;
    s.bytes = built.bytes;
    s.segment = built.segment;
    const uint64_t len = le::load_u64(s.bytes.data() + s.bytes.size() - 12);
    s.footer_start = s.bytes.size() - 20 - len;
    s.footer = decode_footer(std::string_view(s.bytes).substr(s.footer_start, len)).value();
    return s;
}

// Keeps everything in front of the footer and writes a new footer and trailer behind it. Length
// and checksum are computed from the given bytes, so a malformed footer still passes the trailer
// checks and reaches the rule under test.
std::string with_footer_bytes(const Sample& s, const std::string& footer) {
    std::string out = s.bytes.substr(0, s.footer_start) + footer + std::string(kTrailerMagic);
    le::append_u64(out, footer.size());
    le::append_u32(out, crc32(footer));
    return out;
}

// The footer re-sealed: the content digest recomputed and the segment reference (the manifest's
// and the binding's) updated, so that only the intended rule breaks.
void reseal(Footer& f, SearchSegmentRef& seg) {
    // The digest must be in seg before seg is copied into the binding. In the other order the
    // footer would carry the old digest and the open would stop at the lineage comparison.
    seg.content_xxh3 = content_digest(f.binding.version_table, f.dimension, f.metric, f.live_count_delta, f.pages,
                                      f.filters).value();
    f.binding.segment = seg;
}

// The defaults describe the index of the three-dimensional sample. An object of another dimension
// needs its own descriptor, or it fails the configuration check.
std::string open_outcome(const std::string& bytes, const SearchSegmentRef& seg,
                         const VectorIndexDescriptor& d = descriptor(3), const SearchLsmState& st = vector_state()) {
    BytesSource source{SharedBytes(bytes)};
    auto r = open_segment(source, st, seg, d);
    return r.ok() ? "ok" : invariant_text(r.error());
}

TEST(VectorV6Open, ObjectLevelChecks) {
    const Sample s = sample();
    ASSERT_EQ(open_outcome(s.bytes, s.segment), "ok");
    auto patched = [&](std::function<void(std::string&)> f) {
        std::string b = s.bytes;
        f(b);
        return open_outcome(b, s.segment);
    };
    const size_t n = s.bytes.size();
    // 27 bytes is one less than the 8-byte leading magic and the 20-byte trailer take together.
    EXPECT_EQ(open_outcome(s.bytes.substr(0, 27), s.segment), "vector v6 body is too short");
    EXPECT_EQ(patched([](std::string& b) { b[3] = 'X'; }), "vector v6 magic/trailer range probes are malformed");
    EXPECT_EQ(patched([&](std::string& b) { b[n - 20] = 'X'; }), "vector v6 trailer magic/length mismatch");
    // The trailer checksum covers the footer only, not this length field, so a wrong length has to
    // be caught by its range or by the checksum of the bytes it selects.
    EXPECT_EQ(patched([&](std::string& b) { le::store<uint64_t>(b.data() + n - 12, 0); }), "vector v6 footer length is invalid");
    EXPECT_EQ(patched([&](std::string& b) { le::store<uint64_t>(b.data() + n - 12, kMaxFooterBytes + 1); }),
              "vector v6 footer length is invalid");
    // Length n - 19 puts the footer start at n - 20 - (n - 19) = -1. The next case, n - 20, gives
    // start 0, which is in range, so only the checksum can reject it.
    EXPECT_EQ(patched([&](std::string& b) { le::store<uint64_t>(b.data() + n - 12, n - 19); }),
              "vector v6 footer starts before object");
    EXPECT_EQ(patched([&](std::string& b) { le::store<uint64_t>(b.data() + n - 12, n - 20); }),
              "vector v6 footer checksum mismatch");
    EXPECT_EQ(patched([&](std::string& b) { b[s.footer_start + 1] ^= 1; }), "vector v6 footer checksum mismatch");
}

// A source that returns one byte less than asked for the ranges it is told to cut.
class ShortSource final : public ByteSource {
public:
    ShortSource(std::string bytes, uint64_t cut_start) : bytes_(std::move(bytes)), cut_(cut_start) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        // The end is exclusive. The cut depends on the start offset alone, so reads that begin
        // anywhere else are complete.
        return SharedBytes(bytes_.substr(start, end - start - (start == cut_ ? 1 : 0)));
    }
    uint64_t size() const override { return bytes_.size(); }
    const std::string& location() const override { return name_; }

private:
    std::string bytes_;
    uint64_t cut_;
    std::string name_ = "short";
};

TEST(VectorV6Open, ShortRangesFromTheSource) {
    const Sample s = sample();
    auto outcome = [&](uint64_t cut) {
        ShortSource source(s.bytes, cut);
        auto r = open_segment(source, vector_state(), s.segment, descriptor(3));
        return r.ok() ? "ok" : invariant_text(r.error());
    };
    // Offset 0 is the probe for the leading magic and size - 20 the one for the trailer; a short
    // answer to either gives the same message.
    EXPECT_EQ(outcome(0), "vector v6 magic/trailer range probes are malformed");
    EXPECT_EQ(outcome(s.bytes.size() - 20), "vector v6 magic/trailer range probes are malformed");
    const uint64_t len = s.bytes.size() - 20 - s.footer_start;
    EXPECT_EQ(outcome(s.footer_start),
              "vector v6 footer range returned " + std::to_string(len - 1) + " bytes, expected " + std::to_string(len));
    // No read of the open starts at offset 1, so nothing is cut. This shows that the failures
    // above come from the missing byte and not from the wrapper.
    EXPECT_EQ(outcome(1), "ok");
}

TEST(VectorV6Open, FooterChecksInOrder) {
    const Sample s = sample();
    using Edit = std::function<void(Footer&, SearchSegmentRef&, std::string&)>;
    const auto encoded = [](Footer& f, SearchSegmentRef&, std::string& out) { out = encode_footer(f).value(); };
    struct Case {
        const char* name;
        Edit edit;
        std::string want;
    };
    // Turns a change to the parsed footer or the reference into an edit. With re_seal false the
    // digest keeps its old value, which suits rules checked before it and is the very point of the
    // digest case. With re_seal true digest and binding agree again, so the open gets as far as
    // the directory rules.
    const auto footer_edit = [&](std::function<void(Footer&, SearchSegmentRef&)> f, bool re_seal) -> Edit {
        return [f, re_seal, encoded](Footer& ft, SearchSegmentRef& seg, std::string& out) {
            f(ft, seg);
            if (re_seal) reseal(ft, seg);
            encoded(ft, seg, out);
        };
    };
    const std::string codec = "vector v6 footer decode failed: ";
    // Several edits break a later rule too, so the expected text also fixes the order of the
    // checks. Dropping the last page leaves 2 + 2 = 4 rows against 5 live ones and a hole before
    // the postings, but the row count is reported. An offset of UINT64_MAX is also out of place,
    // but the overflow on adding the stored length is reported.
    const Case cases[] = {
        {"row encoding 1",
         [&](Footer& f, SearchSegmentRef&, std::string& out) {
             out = encode_footer(f).value();
             // The variant index of the row encoding is the u32 at byte 2 of the encoded footer. 1
             // is the first value past the only variant.
             le::store<uint32_t>(out.data() + 2, 1);
         },
         codec + "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {"metric 3",
         [&](Footer& f, SearchSegmentRef&, std::string& out) {
             f.metric = static_cast<Metric>(3);
             out = encode_footer(f).value();
         },
         codec + "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"a byte after the footer",
         [&](Footer& f, SearchSegmentRef&, std::string& out) { out = encode_footer(f).value() + "x"; },
         codec + "Slice had bytes remaining after deserialization"},
        {"truncated inside a page ref",
         [&](Footer& f, SearchSegmentRef&, std::string& out) {
             // Without filters the encoded footer ends in the 8-byte filter count right behind the
             // page refs, so the cut lands inside a page ref whatever the filter names and values
             // were.
             f.filters.clear();
             out = encode_footer(f).value();
             out.resize(out.size() - 8 - 40);  // cut the filter count and part of the last page ref
         },
         codec + "unexpected end of input"},
        {"version 2", footer_edit([](Footer& f, SearchSegmentRef&) { f.version = 2; }, false),
         "vector v6 footer configuration is unsupported"},
        {"dimension", footer_edit([](Footer& f, SearchSegmentRef&) { f.dimension = 4; }, false),
         "vector v6 footer configuration is unsupported"},
        {"metric", footer_edit([](Footer& f, SearchSegmentRef&) { f.metric = Metric::Dot; }, false),
         "vector v6 footer configuration is unsupported"},
        {"generation", footer_edit([](Footer& f, SearchSegmentRef&) { f.binding.generation_id[3] ^= 1; }, false),
         "search segment wire footer disagrees with manifest lineage"},
        {"format", footer_edit([](Footer&, SearchSegmentRef& seg) { seg.format = SearchSegmentFormat::TextV3Base; }, true),
         "common delta footer can bind only VG6/FT4 segments"},
        {"segment field", footer_edit([](Footer& f, SearchSegmentRef&) { f.binding.segment.equal_lsn_conflict_count = 1; }, false),
         "search segment wire footer disagrees with manifest lineage"},
        {"table offset", footer_edit([](Footer& f, SearchSegmentRef&) { f.binding.version_table.offset = 9; }, true),
         "vector v6 version table does not immediately follow magic"},
        {"digest", footer_edit([](Footer& f, SearchSegmentRef&) { f.live_count_delta = 3; }, false),
         "vector v6 footer disagrees with segment statistics/content"},
        {"stats", footer_edit([](Footer& f, SearchSegmentRef& seg) {
             // Resealing makes the digest right for the new count, so the message shared with the
             // digest case comes from the statistics this time.
             f.live_count_delta = 3;
             seg.stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(3));
         }, true),
         "vector v6 footer disagrees with segment statistics/content"},
        {"filter names", footer_edit([](Footer&, SearchSegmentRef& seg) { seg.complete_filter_properties = {"a"}; }, true),
         "vector v6 footer disagrees with segment statistics/content"},
        {"first ordinal", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[0].first_ordinal = 1; }, true),
         "vector v6 page directory is inconsistent"},
        {"shared boundary id",
         footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[1].first_node_id = f.pages[0].last_node_id; }, true),
         "vector v6 page directory is inconsistent"},
        {"min lsn 0", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[1].min_lsn = 0; }, true),
         "vector v6 page directory is inconsistent"},
        {"max below min", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[1].max_lsn = f.pages[1].min_lsn - 1; }, true),
         "vector v6 page directory is inconsistent"},
        {"block overflow", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[0].block.offset = UINT64_MAX; }, true),
         "vector v6 block range overflows"},
        {"stored length 0", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[0].block.stored_len = 0; }, true),
         "vector v6 block directory contains invalid limits"},
        {"raw digest 0", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[2].block.raw_xxh3 = 0; }, true),
         "vector v6 block directory contains invalid limits"},
        {"gap", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages[1].block.offset += 1; }, true),
         "vector v6 block directory contains an invalid range"},
        {"live count", footer_edit([](Footer& f, SearchSegmentRef&) { f.pages.pop_back(); }, true),
         "vector v6 page directory live count is inconsistent"},
        {"property repeated", footer_edit([](Footer& f, SearchSegmentRef& seg) {
             // The reference has to repeat the name as well, or the earlier comparison of filter
             // names would reject the footer before the sort rule is reached.
             f.filters[1].property = "a";
             seg.complete_filter_properties = {"a", "a"};
         }, true),
         "vector v6 filter directory is not strictly sorted"},
        {"filter rows", footer_edit([](Footer& f, SearchSegmentRef&) { f.filters[0].row_count = 4; }, true),
         "vector v6 filter directory is inconsistent"},
        {"value order", footer_edit([](Footer& f, SearchSegmentRef&) { std::swap(f.filters[0].values[0], f.filters[0].values[1]); }, true),
         "vector v6 filter directory is inconsistent"},
        {"cardinality", footer_edit([](Footer& f, SearchSegmentRef&) { f.filters[0].values[0].cardinality = 6; }, true),
         "vector v6 filter cardinality is inconsistent"},
        {"dense length", footer_edit([](Footer& f, SearchSegmentRef&) {
             // Property "b" is true in all 5 rows, which takes five one-byte varints, while a
             // bitmap for them takes 8 bytes. The sparse case below uses 31 bytes because a varint
             // has at most 10, so the 2 or 3 rows of a value of "a" can need no more than 30.
             f.filters[1].values[0].posting = search_delta::FilterPostingKind::Dense;
         }, true),
         "vector v6 dense filter length is inconsistent"},
        {"sparse length", footer_edit([](Footer& f, SearchSegmentRef&) { f.filters[0].values[0].block.raw_len = 31; }, true),
         "vector v6 sparse filter length is inconsistent"},
        {"posting digest 0", footer_edit([](Footer& f, SearchSegmentRef&) { f.filters[0].values[1].block.raw_xxh3 = 0; }, true),
         "vector v6 block directory contains invalid limits"},
        {"posting gap", footer_edit([](Footer& f, SearchSegmentRef&) { f.filters[1].values[0].block.offset -= 1; }, true),
         "vector v6 block directory contains an invalid range"},
        {"blocks end early", footer_edit([](Footer& f, SearchSegmentRef&) { f.filters[1].values.clear(); }, true),
         "vector v6 payload blocks do not end at footer"},
    };
    // Edits and reseal write to both the footer and the reference, so each case starts from fresh
    // copies.
    for (const Case& c : cases) {
        Footer f = s.footer;
        SearchSegmentRef seg = s.segment;
        std::string footer;
        c.edit(f, seg, footer);
        EXPECT_EQ(open_outcome(with_footer_bytes(s, footer), seg), c.want) << c.name;
    }
    // Configuration disagreements outside the object.
    auto other = descriptor(3);
    // The object is untouched from here on. Another index name in the descriptor, or another
    // catalog signature in the state, must be enough to refuse it.
    other.name = "other";
    EXPECT_EQ(open_outcome(s.bytes, s.segment, other), "vector v6 footer configuration is unsupported");
    auto st = vector_state();
    st.catalog_signature = "sig-2";
    EXPECT_EQ(open_outcome(s.bytes, s.segment, descriptor(3), st), "search segment wire footer disagrees with manifest lineage");
}

TEST(VectorV6Decode, BlockChecks) {
    const std::string raw = "the raw payload of a block";
    const std::string stored = compress::zstd_compress(raw, 3).value();
    // Stored length and crc32 describe the compressed bytes, raw length and xxh3 the 26 bytes that
    // come out of decompression.
    SearchBlockRef b{0, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()), crc32(stored),
                     search_delta::xxh3_nonzero(raw)};
    ASSERT_EQ(block_fetch_and_decode(stored, b, kPageLabel).value(), raw);
    auto with = [&](std::function<void(SearchBlockRef&, std::string&)> f) {
        SearchBlockRef x = b;
        std::string bytes = stored;
        f(x, bytes);
        auto r = block_fetch_and_decode(bytes, x, kPageLabel);
        return r.ok() ? "ok" : invariant_text(r.error());
    };
    const std::string n = std::to_string(stored.size()), r = std::to_string(raw.size());
    EXPECT_EQ(with([](SearchBlockRef&, std::string& s) { s.pop_back(); }),
              "vector v6 vector page range returned " + std::to_string(stored.size() - 1) + " bytes, expected " + n);
    EXPECT_EQ(with([](SearchBlockRef& x, std::string&) { x.crc32 ^= 1; }), "vector v6 vector page compressed checksum mismatch");
    EXPECT_EQ(with([](SearchBlockRef& x, std::string&) { x.raw_len = 0; }), "vector v6 vector page raw length is invalid");
    // 536870913 is 2^29 + 1, one byte over 512 MiB. Like 0 it is refused by range, before the
    // comparison with the decoded size.
    EXPECT_EQ(with([](SearchBlockRef& x, std::string&) { x.raw_len = 536870913; }), "vector v6 vector page raw length is invalid");
    // The wording is that of a short range, but here it compares decompressed sizes: 26 bytes came
    // out where 25 were declared, and 31 in the next case.
    EXPECT_EQ(with([](SearchBlockRef& x, std::string&) { x.raw_len -= 1; }),
              "vector v6 vector page range returned " + r + " bytes, expected " + std::to_string(raw.size() - 1));
    EXPECT_EQ(with([](SearchBlockRef& x, std::string&) { x.raw_len += 5; }),
              "vector v6 vector page range returned " + r + " bytes, expected " + std::to_string(raw.size() + 5));
    EXPECT_EQ(with([](SearchBlockRef& x, std::string&) { x.raw_xxh3 ^= 1; }), "vector v6 vector page raw checksum mismatch");
    // The checksum is recomputed so that the altered byte reaches zstd. Depending on where it
    // falls in the frame, zstd reports an error or yields other content, which the raw digest then
    // catches, so both messages are accepted.
    const std::string decode_failed = with([](SearchBlockRef& x, std::string& s) {
        s[s.size() / 2] ^= 0x55;
        x.crc32 = crc32(s);
    });
    EXPECT_TRUE(decode_failed.starts_with("vector v6 vector page decode failed: ") ||
                decode_failed == "vector v6 vector page raw checksum mismatch")
        << decode_failed;
    EXPECT_TRUE(with([](SearchBlockRef& x, std::string& s) {
                    // Length and checksum below are brought in line with the replacement, so that
                    // decompression is the step that fails.
                    s = "not a zstd frame";
                    x.stored_len = static_cast<uint32_t>(s.size());
                    x.crc32 = crc32(s);
                }).starts_with("vector v6 vector page decode failed: "));
}

TEST(VectorV6Decode, PageChecks) {
    // The directory entry the page must match: first ordinal 4, 2 rows, ids node(1) to node(2),
    // LSNs 5 to 7.
    const VectorPageRef ref{4, 2, node(1), node(2), 5, 7, {}};
    // Row count and dimension are separate arguments, so the header can contradict the rows. With
    // one component a row takes 16 + 8 + 8 + 4 = 36 bytes, and two rows with the 8-byte header
    // take 80.
    auto page = [](uint32_t rows, uint32_t dim, std::vector<std::tuple<NodeId, uint64_t, float>> r) {
        std::string out;
        le::append_u32(out, rows);
        le::append_u32(out, dim);
        for (const auto& [id, lsn, x] : r) {
            out.append(id.as_bytes());
            le::append_u64(out, lsn);
            le::append_u64(out, 99);
            le::append_u32(out, std::bit_cast<uint32_t>(x));
        }
        return out;
    };
    auto outcome = [&](const std::string& raw, uint32_t dim = 1) {
        auto r = decode_page(raw, ref, dim);
        return r.ok() ? "ok" : invariant_text(r.error());
    };
    EXPECT_EQ(outcome(page(2, 1, {{node(1), 5, 1.0f}, {node(2), 7, 2.0f}})), "ok");
    auto good = decode_page(page(2, 1, {{node(1), 5, 1.0f}, {node(2), 7, 2.0f}}), ref, 1).value();
    // Ordinals count across the segment: first ordinal 4 plus row 1 gives 5.
    EXPECT_EQ(good.ordinal(1), 5u);
    EXPECT_EQ(good.row(1)[0], 2.0f);
    EXPECT_EQ(outcome("1234567"), "vector v6 page header is inconsistent");
    // Three declared rows would also make the length wrong, but the header is compared with the
    // directory entry first.
    EXPECT_EQ(outcome(page(3, 1, {{node(1), 5, 1.0f}, {node(2), 7, 2.0f}})), "vector v6 page header is inconsistent");
    EXPECT_EQ(outcome(page(2, 1, {{node(1), 5, 1.0f}, {node(2), 7, 2.0f}}), 2), "vector v6 page header is inconsistent");
    EXPECT_EQ(outcome(page(2, 1, {{node(1), 5, 1.0f}, {node(2), 7, 2.0f}}) + "x"), "vector v6 page length is inconsistent");
    // LSN 0 also differs from the entry's minimum of 5, yet the more specific message wins.
    EXPECT_EQ(outcome(page(2, 1, {{node(1), 0, 1.0f}, {node(2), 7, 2.0f}})), "vector v6 page contains LSN zero");
    EXPECT_EQ(outcome(page(2, 1, {{node(1), 5, NAN}, {node(2), 7, 2.0f}})), "vector v6 page contains a non-finite component");
    EXPECT_EQ(outcome(page(2, 1, {{node(1), 5, 1.0f}, {node(2), 7, -INFINITY}})), "vector v6 page contains a non-finite component");
    // The entry holds exact values, not bounds: LSNs 6 and 7 lie within 5 to 7, but their minimum
    // is 6, so the first page fails. The others have a maximum of 8, a wrong first id, a wrong
    // last id, and one id used twice.
    for (const auto& rows : {std::vector<std::tuple<NodeId, uint64_t, float>>{{node(1), 6, 1.0f}, {node(2), 7, 2.0f}},
                             {{node(1), 5, 1.0f}, {node(2), 8, 2.0f}},
                             {{node(0), 5, 1.0f}, {node(2), 7, 2.0f}},
                             {{node(1), 5, 1.0f}, {node(3), 7, 2.0f}},
                             {{node(1), 5, 1.0f}, {node(1), 7, 2.0f}}})
        EXPECT_EQ(outcome(page(2, 1, rows)), "vector v6 page disagrees with its directory entry");
}

TEST(VectorV6Decode, PostingAndVarintMessages) {
    auto posting = [](std::string raw, uint64_t c, bool dense, uint64_t rows) {
        auto r = decode_filter_posting(raw, c, dense, rows);
        return r.ok() ? "ok" : invariant_text(r.error());
    };
    std::string bit70(16, '\0');
    // Bit 70 is bit 6 of byte 8. With 70 rows the last ordinal is 69, so the bit lies just past
    // the rows while the length of 16 bytes and the count of one set bit are right.
    bit70[70 / 8] = 1 << (70 % 8);
    EXPECT_EQ(posting(std::string(8, '\0'), 0, true, 70), "vector v6 dense filter bitmap length is inconsistent");
    EXPECT_EQ(posting(bit70, 1, true, 70), "vector v6 dense filter bitmap/cardinality is inconsistent");
    // A sparse posting holds the first ordinal and then differences, so 3 followed by 0 means 3
    // twice. The explicit length keeps the NUL byte, at which a plain literal would end.
    EXPECT_EQ(posting(std::string("\x03\x00", 2), 2, false, 10), "vector v6 sparse filter ordinals are duplicated");
    // Nine 0x80 bytes and 0x01 encode 2^63. The first ordinal is still below the row bound of
    // UINT64_MAX; adding the same difference gives 2^64, which does not fit.
    EXPECT_EQ(posting(std::string(9, '\x80') + "\x01" + std::string(9, '\x80') + "\x01", 2, false, UINT64_MAX),
              "vector v6 filter ordinal overflows");
    EXPECT_EQ(posting("\x0a", 1, false, 10), "vector v6 sparse filter ordinal leaves vector rows");
    EXPECT_EQ(posting("\x01\x01", 1, false, 10), "vector v6 sparse filter posting has trailing bytes");
    EXPECT_EQ(posting(std::string("\x80\x00", 2), 1, false, 10), "vector v6 sparse varint is not canonical");
    // Each byte carries seven bits, so nine bytes hold 63 and the tenth may add only bit 63. There
    // 0x02 would set bit 64, and 0x81 asks for an eleventh byte.
    const struct {
        std::string bytes;
        std::string want;
    } varints[] = {
        {"", "vector v6 sparse varint is truncated"},
        {"\xff", "vector v6 sparse varint is truncated"},
        {std::string("\x80\x00", 2), "vector v6 sparse varint is not canonical"},
        {std::string(9, '\xff') + "\x02", "vector v6 sparse varint overflows"},
        {std::string(9, '\xff') + "\x81", "vector v6 sparse varint is too long"},
    };
    for (const auto& v : varints) {
        size_t pos = 0;
        auto r = decode_sparse_varint(v.bytes, pos);
        EXPECT_EQ(r.ok() ? "ok" : invariant_text(r.error()), v.want);
    }
    size_t pos = 0;
    // The largest value there is: 63 one bits, then bit 63 from the tenth byte. The position ends
    // right behind the bytes used, where a next varint would start.
    EXPECT_EQ(decode_sparse_varint(std::string(9, '\xff') + "\x01", pos).value(), UINT64_MAX);
    EXPECT_EQ(pos, 10u);
}

TEST(VectorV6Decode, ExactDistanceEdges) {
    const std::vector<float> row = {1, 2}, none;
    EXPECT_EQ(exact_distance(Metric::Cosine, row, none), 0.0f);
    // Negative zero compares equal to zero, so the sign needs its own check; EXPECT_EQ alone would
    // accept either.
    EXPECT_TRUE(std::signbit(exact_distance(Metric::Dot, row, none)));
    EXPECT_EQ(exact_distance(Metric::Dot, row, none), 0.0f);
    EXPECT_TRUE(std::signbit(exact_distance(Metric::Euclidean, row, none)));
    // A zero vector has no direction, and dividing by its length would give NaN; the expected
    // result is 0.
    EXPECT_EQ(exact_distance(Metric::Cosine, row, std::vector<float>{0, 0}), 0.0f);
    EXPECT_EQ(exact_distance(Metric::Dot, row, std::vector<float>{3, 4}), 11.0f);
    EXPECT_EQ(exact_distance(Metric::Euclidean, row, std::vector<float>{4, 6}), 5.0f);
    // Parallel vectors give 1, so for cosine the function returns the similarity itself and a
    // larger value means closer.
    EXPECT_EQ(exact_distance(Metric::Cosine, row, std::vector<float>{2, 4}), 1.0f);
}

// Every single-byte change of a small object fails the open, a block decode or the version
// table's checks, and never crashes.
TEST(VectorV6Decode, EveryFlippedByteIsCaught) {
    const Sample s = sample(2);
    ASSERT_TRUE(decode_all(s.bytes, s.segment, descriptor(2)).ok());
    size_t checked = 0;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        // Lowest bit, highest bit and all bits. No mask is zero, so the byte really changes each
        // time.
        for (const uint8_t mask : {0x01, 0x80, 0xff}) {
            std::string b = s.bytes;
            b[i] = static_cast<char>(static_cast<uint8_t>(b[i]) ^ mask);
            // A changed block or table byte can get past the open, so the whole object is decoded,
            // against the reference of the unchanged one.
            auto r = decode_all(b, s.segment, descriptor(2));
            ASSERT_FALSE(r.ok()) << "byte " << i << " mask " << int(mask);
            EXPECT_TRUE(r.error().is<storage_error::Invariant>()) << i << ": " << r.error().message();
            ++checked;
        }
    }
    EXPECT_EQ(checked, 3 * s.bytes.size());
}

}  // namespace
}  // namespace korvel::vector::v6::testing
