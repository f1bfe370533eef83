/*
 * Tests how a vector object is opened and what it rejects. A small real object is built, then one
 * thing in it is changed: a footer field, the trailer, a block reference or a single byte. Changed
 * footers get a fresh length and checksum so that the checks behind the checksum are reached. Most
 * tables expect the exact message, which also pins the order of the checks, because many changes
 * break several rules at once. The last test goes through every byte of an object and runs
 * searches on top of the open.
 */
#include <functional>

#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/vector/v5/v5_fixture.h"

namespace korvel::sst::vector::v5_test {
namespace {

using v5::Footer;

// A small valid object: 40 rows of dimension 4 in pages of at most 8 rows.
struct Object {
    std::string bytes;
    Footer footer;
    uint64_t footer_offset = 0;
};

// The filter and the small pages are there for the tests that use the object: one filter property,
// a root that branches and several leaves. The bytes are in memory by the time the temporary
// directory goes away.
Object small_object(Metric metric = Metric::Euclidean) {
    testing::TempDir dir;
    v5_external::VectorBuildSettings settings;
    settings.target_rows_per_page = 8;
    settings.branch_factor = 3;
    std::vector<Row> rows = random_rows(40, 4, 7);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].filters["colour"] = Value::str(i % 2 ? "red" : "blue");
    auto bytes = build_bytes(rows, descriptor(4, metric), settings, spool_settings(dir.path()));
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    Object o;
    o.bytes = *bytes;
    const uint64_t w = o.bytes.size();
    // The object ends in a 20-byte trailer: 8 bytes of magic, the footer length as u64 and a CRC
    // as u32. The length therefore starts 12 bytes before the end, and the footer l bytes before
    // the trailer.
    const uint64_t l = le::load_u64(o.bytes.data() + w - 12);
    o.footer_offset = w - 20 - l;
    auto f = v5::decode_footer(std::string_view(o.bytes).substr(o.footer_offset, l));
    EXPECT_TRUE(f.ok());
    o.footer = *f;
    return o;
}

// The object with `footer` in place of its own (a correct trailer and CRC).
std::string with_footer(const Object& o, std::string_view footer_bytes) {
    // The blocks stay where they are because the footer comes after them, so a footer of another
    // length leaves every block offset valid.
    std::string out = o.bytes.substr(0, o.footer_offset);
    out.append(footer_bytes);
    out.append(v5::kTrailerMagic);
    le::append_u64(out, footer_bytes.size());
    le::append_u32(out, crc32(footer_bytes));
    return out;
}

// Gives "ok" or the error text, so that accepted and rejected objects can share one table.
std::string open_error(const std::string& bytes) {
    auto seg = v5::open_segment(source_of(bytes), bytes.size());
    return seg.ok() ? std::string("ok") : error_text(seg.error());
}

TEST(VectorV5Open, BuiltObjectOpensWithItsFooter) {
    Object o = small_object();
    auto seg = open_bytes(o.bytes);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->footer, o.footer);
    EXPECT_EQ(seg->footer_offset, o.footer_offset);
    EXPECT_EQ(seg->metric, ann::Metric::Euclidean);
    EXPECT_EQ(o.footer.point_count, 40u);
    // The object starts with 8 bytes of magic, so the first block is at offset 8.
    EXPECT_EQ(o.footer.pages.front().navigation.offset, 8u);  // no gap after the magic
    EXPECT_EQ(o.footer.filter_properties, std::vector<std::string>{"colour"});
    // footer_length has to predict the encoded size exactly.
    EXPECT_EQ(v5::footer_length(o.footer), v5::encode_footer(o.footer).size());
}

// Each case changes one field of a valid footer; the open reports the first rule it breaks.
TEST(VectorV5Open, EveryFooterCheckInOrder) {
    const Object o = small_object();
    const Footer& f = o.footer;
    // The cases index nodes[1] and two of the root's children, and assume that the root is a
    // branch. If small_object changed shape, these checks would stop the test before a case goes
    // out of range.
    ASSERT_GE(f.nodes.size(), 3u);
    ASSERT_TRUE(f.nodes[0].page == std::nullopt);
    // Indices of two leaves, for the tree cases.
    std::vector<uint32_t> leaves;
    for (uint32_t i = 0; i < f.nodes.size(); ++i) {
        if (f.nodes[i].page) leaves.push_back(i);
    }
    ASSERT_GE(leaves.size(), 2u);
    struct Case {
        const char* name;
        std::function<void(Footer&)> change;
        std::string message;
    };
    // The expected message shows which rule comes first. Dimension 0 would also upset the exact
    // page lengths, and point count 0 the row sum, but the earlier rule is reported. "too many
    // children" needs a root with 3 children: the branch factor then becomes 2, still a valid
    // build parameter, and the child count is what fails. The "ok" rows mark the edge of a rule:
    // "a" sorts before "ab", and a scale of -0.0 is not negative, so it passes with all codes 0.
    const std::vector<Case> cases = {
        {"unchanged", [](Footer&) {}, "ok"},
        {"version", [](Footer& x) { x.format_version = 6; }, "vector v5 unsupported format version 6"},
        {"dimension 0", [](Footer& x) { x.dimension = 0; }, "vector v5 footer has invalid dimension"},
        {"dimension huge", [](Footer& x) { x.dimension = 1048577; }, "vector v5 footer has invalid dimension"},
        {"points 0", [](Footer& x) { x.point_count = 0; }, "vector v5 footer has invalid point count"},
        {"points 2^32", [](Footer& x) { x.point_count = 4294967296; }, "vector v5 footer has invalid point count"},
        {"no nodes", [](Footer& x) { x.nodes.clear(); }, "vector v5 footer has no centroid tree/pages"},
        {"no pages", [](Footer& x) { x.pages.clear(); }, "vector v5 footer has no centroid tree/pages"},
        {"root", [](Footer& x) { x.root = static_cast<uint32_t>(x.nodes.size()); }, "vector v5 footer root out of range"},
        {"branch 1", [](Footer& x) { x.branch_factor = 1; }, "vector v5 footer has invalid build parameters"},
        {"page rows 0", [](Footer& x) { x.page_rows = 0; }, "vector v5 footer has invalid build parameters"},
        {"names equal", [](Footer& x) { x.filter_properties = {"a", "a"}; }, "vector v5 filter properties are not strictly sorted"},
        {"names order", [](Footer& x) { x.filter_properties = {"ab", "a"}; }, "vector v5 filter properties are not strictly sorted"},
        {"names prefix first", [](Footer& x) { x.filter_properties = {"a", "ab"}; }, "ok"},
        {"page rows 0", [](Footer& x) { x.pages[0].rows = 0; }, "vector v5 page has invalid row count"},
        {"page rows over", [](Footer& x) { x.pages[0].rows = x.page_rows + 1; }, "vector v5 page has invalid row count"},
        {"nav compressed 0", [](Footer& x) { x.pages[0].navigation.compressed_len = 0; }, "vector v5 page block size is invalid"},
        {"nav compressed 2^29+1", [](Footer& x) { x.pages[0].navigation.compressed_len = 536870913; }, "vector v5 page block size is invalid"},
        {"nav raw 0", [](Footer& x) { x.pages[0].navigation.raw_len = 0; }, "vector v5 page block size is invalid"},
        {"nav raw 2^30+1", [](Footer& x) { x.pages[0].navigation.raw_len = 1073741825; }, "vector v5 page block size is invalid"},
        {"nav end overflows", [](Footer& x) { x.pages[0].navigation.offset = UINT64_MAX - 1; }, "vector v5 block range overflows u64"},
        {"block at 7", [](Footer& x) { x.pages[0].navigation.offset = 7; }, "vector v5 page blocks overlap or leave object bounds"},
        {"exact before nav end", [](Footer& x) { x.pages[0].exact.offset -= 1; }, "vector v5 page blocks overlap or leave object bounds"},
        {"last block past F", [](Footer& x) { x.pages.back().exact.compressed_len += 1; }, "vector v5 page blocks overlap or leave object bounds"},
        {"exact raw", [](Footer& x) { x.pages[0].exact.raw_len += 4; }, "vector v5 exact page declared length mismatch"},
        {"row sum", [](Footer& x) { x.point_count += 1; }, "vector v5 page rows do not equal point count"},
        {"codes short", [](Footer& x) { x.nodes[1].codes.pop_back(); }, "vector v5 centroid has invalid coordinates"},
        {"scale negative", [](Footer& x) { x.nodes[1].scale = -1e-30f; }, "vector v5 centroid has invalid coordinates"},
        {"scale -0", [](Footer& x) { x.nodes[1].scale = -0.0f; std::fill(x.nodes[1].codes.begin(), x.nodes[1].codes.end(), 0); }, "ok"},
        {"scale 0 code 1", [](Footer& x) { x.nodes[1].scale = 0.0f; x.nodes[1].codes[0] = 1; }, "vector v5 centroid has invalid coordinates"},
        {"scale nan", [](Footer& x) { x.nodes[1].scale = NAN; }, "vector v5 centroid has invalid coordinates"},
        {"leaf with children", [&](Footer& x) { x.nodes[leaves[0]].children = {0}; }, "vector v5 centroid must be either branch or leaf"},
        {"branch without children", [](Footer& x) { x.nodes[0].children.clear(); }, "vector v5 centroid must be either branch or leaf"},
        {"leaf page", [&](Footer& x) { x.nodes[leaves[0]].page = static_cast<uint32_t>(x.pages.size()); }, "vector v5 leaf page out of range"},
        {"too many children", [](Footer& x) { x.branch_factor = static_cast<uint16_t>(x.nodes[0].children.size() - 1); }, "vector v5 centroid children are invalid"},
        {"child index", [](Footer& x) { x.nodes[0].children[0] = static_cast<uint32_t>(x.nodes.size()); }, "vector v5 centroid children are invalid"},
        {"shared child", [](Footer& x) { x.nodes[0].children[1] = x.nodes[0].children[0]; }, "vector v5 centroid tree shares a child"},
        {"self cycle", [](Footer& x) { x.nodes[0].children[0] = 0; }, "vector v5 centroid tree contains a cycle"},
        {"two leaves one page", [&](Footer& x) { x.nodes[leaves[1]].page = x.nodes[leaves[0]].page; }, "vector v5 page is referenced by multiple leaves"},
        {"unreachable node", [&](Footer& x) { x.nodes.push_back(x.nodes[leaves[0]]); }, "vector v5 centroid tree has unreachable nodes/pages"},
        {"metric case", [](Footer& x) { x.metric = "Euclidean"; }, "vector v5 unknown metric `Euclidean`"},
        {"metric other", [](Footer& x) { x.metric = "l2"; }, "vector v5 unknown metric `l2`"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so changes do not add up. encode_footer writes the
        // broken values as they are and leaves it to open to find them.
        Footer changed = f;
        c.change(changed);
        EXPECT_EQ(open_error(with_footer(o, v5::encode_footer(changed))), c.message) << c.name;
    }
}

TEST(VectorV5Open, TrailerAndFooterFraming) {
    const Object o = small_object();
    const std::string footer = o.bytes.substr(o.footer_offset, o.bytes.size() - 20 - o.footer_offset);
    // Swaps only the last 20 bytes and keeps blocks and footer, so length, CRC and magic can each
    // be wrong alone.
    auto with_trailer = [&](uint64_t len, uint32_t crc, std::string_view magic = v5::kTrailerMagic) {
        std::string out = o.bytes.substr(0, o.bytes.size() - 20);
        out.append(magic);
        le::append_u64(out, len);
        le::append_u32(out, crc);
        return out;
    };
    std::string bad_magic = o.bytes;
    // Only the header is damaged. The footer and its checksum still match, so the message has to
    // come from the check of the magic itself.
    bad_magic[0] = 'X';
    std::string extra = footer;
    // with_footer computes length and CRC over the extra byte as well, so the framing is valid and
    // the decoder has to notice the leftover.
    extra.push_back('\0');
    const uint32_t crc = crc32(footer);
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // An object needs at least 28 bytes, 8 of magic and 20 of trailer, so 27 is too short and 28
    // gets as far as the trailer magic. A length of 256 MiB is still allowed, but reaches back
    // past the start of this object. With length size - 20 - 7 the footer would start at offset 7,
    // inside the magic.
    const std::vector<Case> cases = {
        {"27 bytes", o.bytes.substr(0, 27), "vector v5 body too short"},
        {"28 bytes", std::string("KORVVG05") + std::string(20, '\0'), "vector v5 trailer magic mismatch"},
        {"magic", bad_magic, "vector v5 magic mismatch"},
        {"trailer magic", with_trailer(footer.size(), crc, "KVG5END?"), "vector v5 trailer magic mismatch"},
        {"length 0", with_trailer(0, crc), "vector v5 footer length 0 is invalid"},
        {"length 256 MiB + 1", with_trailer(268435457, crc), "vector v5 footer length 268435457 is invalid"},
        {"length 256 MiB", with_trailer(268435456, crc), "vector v5 footer starts before object"},
        {"overlaps header", with_trailer(o.bytes.size() - 20 - 7, crc), "vector v5 footer overlaps header"},
        {"crc", with_trailer(footer.size(), crc ^ 1), "vector v5 footer checksum mismatch"},
        {"extra byte", with_footer(o, extra),
         "vector v5 footer decode failed: Slice had bytes remaining after deserialization"},
        {"short footer", with_footer(o, footer.substr(0, footer.size() - 1)),
         "vector v5 footer decode failed: unexpected end of input"},
    };
    for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), c.message) << c.name;
}

TEST(VectorV5Open, DecodeBlockChecks) {
    const std::string raw = "navigation bytes";
    const std::string stored = *compress::zstd_compress(raw, 3);
    // The CRC is taken over the stored, compressed bytes, so damage can be found before anything
    // is decompressed.
    const v5::BlockRef good{8, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()), crc32(stored)};
    struct Case {
        const char* name;
        std::string stored;
        v5::BlockRef ref;
        std::string message;
    };
    auto with = [&](auto change) {
        v5::BlockRef r = good;
        change(r);
        return r;
    };
    // Here too the order shows: the extra "x" also spoils the checksum, but the length is
    // reported. The raw text is 16 bytes, and declaring 15 or 17 fails alike, so the declared
    // length has to match exactly and is not just an upper limit.
    const std::vector<Case> cases = {
        {"good", stored, good, "ok"},
        {"stored length", stored + "x", good, "vector v5 exact page compressed length mismatch"},
        {"oversized raw", stored, with([](v5::BlockRef& r) { r.raw_len = 1073741825; }), "vector v5 exact page declares an oversized block"},
        {"crc", stored, with([](v5::BlockRef& r) { r.crc32 ^= 1; }), "vector v5 exact page checksum mismatch"},
        {"raw - 1", stored, with([](v5::BlockRef& r) { r.raw_len -= 1; }), "vector v5 exact page raw length mismatch"},
        {"raw + 1", stored, with([](v5::BlockRef& r) { r.raw_len += 1; }), "vector v5 exact page raw length mismatch"},
    };
    for (const Case& c : cases) {
        std::string out;
        auto r = v5::decode_block(c.stored, c.ref, "exact page", out);
        EXPECT_EQ(r.ok() ? std::string("ok") : error_text(r.error()), c.message) << c.name;
        if (r.ok()) {
            EXPECT_EQ(out, raw);
        }
    }
    // Garbage with a matching CRC fails in the decoder, naming the block.
    std::string junk = "not a zstd frame";
    // Length and CRC are right for the junk, so it passes those checks and reaches the
    // decompressor.
    v5::BlockRef jr{8, static_cast<uint32_t>(junk.size()), 4, crc32(junk)};
    std::string out;
    auto r = v5::decode_block(junk, jr, "navigation page", out);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, as the rest is the decoder's own text.
    EXPECT_EQ(error_text(r.error()).rfind("vector v5 navigation page decode failed: ", 0), 0u);
}

// Every single flipped byte of a small object either leaves open and search answering exactly
// as before or fails with one of the format's messages; never a crash or a wrong answer.
TEST(VectorV5Open, FlipEveryByte) {
    const Object o = small_object(Metric::Cosine);
    const SearchWorkspacePool pool(1 << 24);
    const std::vector<float> q = {0.5f, -1.0f, 0.25f, 2.0f};
    const v5::SearchParams params = v5::params_for_ef(5, 4096, o.footer.pages.size());  // every page, every row a candidate
    const std::vector<NativeFilterTerm> terms = {{"colour", {Value::str("red")}}};
    // Opens the bytes and searches them twice, without and with a filter, returning the first
    // error of the three steps. Damage that open lets through still has to show in one of the
    // searches.
    auto run = [&](const std::string& bytes) -> StorageResult<std::pair<v5::SearchResult, v5::SearchResult>> {
        auto seg = KORVEL_TRY(v5::open_segment(source_of(bytes), bytes.size()));
        auto plain = KORVEL_TRY(v5::search(*seg, q, params, {}, pool, ReadContext{}));
        auto filtered = KORVEL_TRY(v5::search(*seg, q, params, terms, pool, ReadContext{}));
        return std::make_pair(std::move(plain), std::move(filtered));
    };
    // The undamaged object has to work first, as its hits are what every flipped copy is compared
    // with.
    auto base = run(o.bytes);
    ASSERT_TRUE(base.ok()) << base.error().message();
    size_t unchanged = 0;
    for (size_t i = 0; i < o.bytes.size(); ++i) {
        std::string flipped = o.bytes;
        // The mask is not zero, so every byte really changes: 0x4B becomes 0x11, for example. Each
        // round flips one byte of a fresh copy.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        auto r = run(flipped);
        if (r.ok()) {
            ++unchanged;
            EXPECT_EQ(r->first.hits, base->first.hits) << "byte " << i;
            EXPECT_EQ(r->second.hits, base->second.hits) << "byte " << i;
        } else {
            // The error has to be an Invariant, the kind for a broken object, and the prefix check
            // below asks for a message of this format. An I/O or cancellation error would fail the
            // test.
            ASSERT_TRUE(r.error().is<storage_error::Invariant>()) << "byte " << i << ": " << r.error().message();
            EXPECT_EQ(error_text(r.error()).rfind("vector v5 ", 0), 0u) << "byte " << i << ": " << error_text(r.error());
        }
    }
    // Every byte is covered by a checksum, a magic or a check.
    EXPECT_EQ(unchanged, 0u);
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
