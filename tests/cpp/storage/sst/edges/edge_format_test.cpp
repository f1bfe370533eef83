/*
 * Checks the byte format of edge SST objects: header, footer, page checksum directory, identity
 * binding, varints and fence index. Tests on whole objects write a small table, damage one aspect
 * of its bytes and compare the exact error text, while the directory, varint, fence and search
 * tests build their input by hand. An edit in the checksummed part of the footer needs a fresh
 * checksum, or the checksum error hides the check under test; with_footer re-encodes for that, and
 * the section count test rehashes raw bytes itself.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "storage/spool/scoped_env.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/edge_test_util.h"

namespace korvel {
namespace {

using edges_test::row;
using edges_test::seq;

// Key 1 has partners 2 and 4, key 6 has partner 2, and the last argument of each row is its LSN.
// No row is a tombstone, which the "tomb flag" case further down depends on.
std::string small_table() {
    EdgeSstWriterConfig c;
    c.edge_type = "KNOWS";
    auto b = edges_test::write_table(c, {row(seq(1), seq(2), 3), row(seq(1), seq(4), 5), row(seq(6), seq(2), 7)});
    EXPECT_TRUE(b.ok());
    return *b;
}

// Another kind of error yields its message behind a prefix, so a comparison with an expected
// detail fails and still shows what was reported.
std::string corrupt_detail(const StorageError& e) {
    const auto* c = e.get_if<storage_error::Corrupted>();
    return c ? c->detail : "not corrupted: " + e.message();
}

// Re-encodes the footer of `object` after `edit`, keeping the body.
std::string with_footer(const std::string& object, const std::function<void(EdgeSstFooter&)>& edit) {
    const uint32_t len = *EdgeSstFooter::read_trailer(object);
    EdgeSstFooter f = *EdgeSstFooter::decode(object.size(), std::string_view(object).substr(object.size() - len));
    edit(f);
    // encode appends to `out`, so the body has to be there first. The cut uses the edited footer,
    // so an edit of body_len would also change how much of the body is kept.
    std::string out = object.substr(0, f.body_len);
    EXPECT_TRUE(f.encode(out).ok());
    return out;
}

TEST(EdgeFormat, HeaderRefusals) {
    const std::string good = small_table();
    auto set = [&](size_t at, std::string bytes) {
        std::string h = good.substr(0, 64);
        h.replace(at, bytes.size(), bytes);
        return h;
    };
    // Values with NUL bytes get an explicit length, since a string built from a plain literal
    // stops at the first NUL. Multi-byte fields are little-endian: 41 00 at offset 10 reads as 65.
    struct Case {
        std::string bytes, detail;
    } cases[] = {
        {good.substr(0, 63), "edge SST header truncated (63 bytes)"},
        {set(0, "QXEDGF"), "edge SST header magic mismatch"},
        {set(8, "\x02"), "unsupported edge SST format_major=2"},
        {set(9, "\x03"), "unsupported edge SST format_minor=3"},
        {set(10, std::string("\x41\x00", 2)), "edge SST header_size=65 != 64"},
        {set(12, std::string("\x10\x00\x00\x00", 4)), "edge SST sets unknown reserved flag bits in 0x00000010"},
    };
    for (const Case& c : cases) {
        auto r = EdgeSstHeader::parse(c.bytes);
        ASSERT_FALSE(r.ok()) << c.detail;
        EXPECT_EQ(corrupt_detail(r.error()), c.detail);
        EXPECT_EQ(r.error().get_if<storage_error::Corrupted>()->path, "<edges>");
    }
    // The count constructor keeps minor 0 as a one-byte string. Minor versions 0 to 2 are
    // accepted, and 3 is refused above.
    for (uint8_t minor : {0, 1, 2}) EXPECT_TRUE(EdgeSstHeader::parse(set(9, std::string(1, char(minor)))).ok());
}

// decode gets the footer bytes and the object size separately, so a case can falsify either one.
// Edits through flip leave the checksum stale; those through decode_edited are re-encoded and
// reach the section table checks.
TEST(EdgeFormat, FooterRefusals) {
    const std::string good = small_table();
    const uint32_t len = *EdgeSstFooter::read_trailer(good);
    const std::string_view footer = std::string_view(good).substr(good.size() - len);
    EdgeSstFooter f = *EdgeSstFooter::decode(good.size(), footer);
    auto decode_edited = [&](const std::function<void(EdgeSstFooter&)>& edit) {
        std::string obj = with_footer(good, edit);
        const uint32_t n = *EdgeSstFooter::read_trailer(obj);
        return EdgeSstFooter::decode(obj.size(), std::string_view(obj).substr(obj.size() - n));
    };
    // Counts from the end, so 1 is the last byte. A footer ends in 8 checksum bytes, 4 length
    // bytes and 8 magic bytes: 1 hits the magic, and 30 lies ahead of those 20 bytes, in the range
    // the checksum covers.
    auto flip = [&](size_t pos_from_end) {
        std::string s(footer);
        s[s.size() - pos_from_end] ^= 1;
        return EdgeSstFooter::decode(good.size(), s);
    };
    const uint64_t table_len = len - 105;
    std::string extra(footer.substr(0, table_len));
    extra.push_back('\0');
    // Expected texts use the outer f, which stays unedited: with_footer decodes its own copy, and
    // the lambda parameter shadows the outer name. An object size of len - 1 can't hold the
    // footer, and len + 63 makes it start at 63, one byte inside the 64-byte header.
    struct Case {
        std::string name;
        StorageResult<EdgeSstFooter> got;
        std::string detail;
    } cases[] = {
        {"short trailer", EdgeSstFooter::decode(good.size(), footer.substr(footer.size() - 19)),
         "edge SST footer trailer truncated (19 bytes)"},
        {"trailer magic", flip(1), "edge SST footer magic mismatch"},
        {"checksum", flip(30), "edge SST footer xxhash mismatch"},
        {"suffix length", EdgeSstFooter::decode(good.size(), std::string("x") + std::string(footer)),
         "footer suffix length " + std::to_string(len + 1) + " does not match encoded footer_len " + std::to_string(len)},
        {"file size", EdgeSstFooter::decode(len - 1, footer),
         "footer_len " + std::to_string(len) + " exceeds file size " + std::to_string(len - 1)},
        {"before header", EdgeSstFooter::decode(len + 63, footer),
         "footer starts at 63, before 64-byte edge header"},
        {"overlap", decode_edited([](EdgeSstFooter& f) { f.entries[1].offset -= 1; }),
         "section 'offsets' overlaps"},
        {"offset 63", decode_edited([](EdgeSstFooter& f) { f.entries[0].offset = 63; }),
         "section '' [63, " + std::to_string(63 + f.entries[0].length) + ") outside of file body [64, " +
             std::to_string(f.body_len) + ")"},
        {"unsorted", decode_edited([](EdgeSstFooter& f) { std::swap(f.entries[0], f.entries[1]); }),
         "section table not sorted by offset: entry 1 at " + std::to_string(f.entries[0].offset) +
             " precedes entry 0 at " + std::to_string(f.entries[1].offset)},
    };
    for (Case& c : cases) {
        ASSERT_FALSE(c.got.ok()) << c.name;
        // Entry 0 ends exactly where entry 1 originally starts, so moving entry 1 back by one
        // makes the two overlap by a single byte.
        if (c.name == "overlap") {
            // The offsets entry is unnamed; the message names it by its (empty) name.
            EXPECT_EQ(corrupt_detail(c.got.error()),
                      "section '' overlaps a prior section: starts at " + std::to_string(f.entries[1].offset - 1) +
                          " but body before it ends at " + std::to_string(f.entries[1].offset));
            continue;
        }
        EXPECT_EQ(corrupt_detail(c.got.error()), c.detail) << c.name;
    }
    // An empty section starting where the previous one ends, and equal offsets, are accepted;
    // a section ending exactly at body_len is inside the body.
    auto ok = decode_edited([](EdgeSstFooter& f) {
        // The copy starts where the old entry 1 does. Placed at index 1, it keeps the table
        // sorted, with entries 1 and 2 at the same offset.
        EdgeSectionEntry empty = f.entries[0];
        empty.offset = f.entries[0].end();
        empty.length = 0;
        f.entries.insert(f.entries.begin() + 1, empty);
    });
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error().message());
}

TEST(EdgeFormat, SectionCountAndTableLength) {
    const std::string good = small_table();
    const uint32_t len = *EdgeSstFooter::read_trailer(good);
    std::string f(std::string_view(good).substr(good.size() - len));
    // Rewrites the fixed tail's section_count and the footer checksum.
    auto with_count = [&](uint32_t count, std::string footer) {
        std::memcpy(footer.data() + footer.size() - 105, &count, 4);
        // The checksum covers everything ahead of the final 20 bytes and must be computed after
        // the count is written; a stale one would be reported as a checksum mismatch instead.
        uint64_t h = XXH3_64bits(footer.data(), footer.size() - 20);
        std::memcpy(footer.data() + footer.size() - 20, &h, 8);
        return footer;
    };
    const uint64_t table = len - 105;
    // The limit allows one entry per 29 bytes of table. A 203-byte table, for example, holds at
    // most 203 / 29 = 7 entries, so this case would claim 8.
    auto too_many = EdgeSstFooter::decode(good.size(), with_count(static_cast<uint32_t>(table / 29 + 1), f));
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(corrupt_detail(too_many.error()), "section_count " + std::to_string(table / 29 + 1) +
                                                    " cannot fit in " + std::to_string(table) + "-byte footer table");
    const EdgeSstFooter dec = *EdgeSstFooter::decode(good.size(), f);
    // One entry fewer than encoded stays within the limit, but decoding then stops before the end
    // of the table.
    auto fewer = EdgeSstFooter::decode(good.size(), with_count(static_cast<uint32_t>(dec.entries.size() - 1), f));
    ASSERT_FALSE(fewer.ok());
    EXPECT_EQ(corrupt_detail(fewer.error()).substr(0, 23), "section table ended at ");
}

TEST(EdgeFormat, PageChecksumDirectory) {
    // The first section is one byte longer than a 65536-byte page, so it needs two page checksums.
    // It ends at 64 + 65537 = 65601, where the two empty sections start.
    std::vector<EdgeSectionEntry> entries = {{1, 64, 65537, 0, 0, ""}, {3, 65601, 0, 0, 0, ""}, {8, 65601, 0, 0, 0, ""}};
    // Layout: magic, page size, section count, then for each section its offset, length, page
    // count and 8-byte checksums. Two of the three entries are listed and decoding accepts that,
    // so the entry of kind 8 needs no record.
    auto dir = [&](uint32_t page_size, std::vector<std::vector<uint64_t>> pages, std::string trailing = {}) {
        std::string d(edges::kPageDirMagic);
        le::append_n(d, page_size, 4);
        le::append_n(d, 2, 4);
        for (size_t i = 0; i < 2; ++i) {
            le::append_n(d, entries[i].offset, 8);
            le::append_n(d, entries[i].length, 8);
            le::append_n(d, pages[i].size(), 4);
            for (uint64_t p : pages[i]) le::append_n(d, p, 8);
        }
        return d + trailing;
    };
    auto ok = edges::decode_page_checksums(dir(65536, {{7, 8}, {}}), entries);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->sections[0].pages, (std::vector<uint64_t>{7, 8}));
    EXPECT_TRUE(ok->sections[1].pages.empty());
    // 2097152 is a power of two but above the range. Its single checksum is the right count,
    // ceil(65537 / 2097152) = 1, so the page size alone is wrong there. With pages of 65536 bytes,
    // one checksum is one too few.
    struct Case {
        std::string bytes, detail;
    } cases[] = {
        {dir(3000, {{7, 8}, {}}), "edge checksum page size 3000 must be a power of two in [4096, 1048576]"},
        {dir(2097152, {{7}, {}}), "edge checksum page size 2097152 must be a power of two in [4096, 1048576]"},
        {dir(65536, {{7}, {}}), "page checksum count 1 for section kind 0x0001 != ceil(65537/65536) (2)"},
        {dir(65536, {{7, 8}, {}}, "xy"), "page checksum directory has 2 trailing bytes"},
        {dir(65536, {{7, 8}, {}}).substr(0, 15), "page checksum directory header truncated"},
    };
    for (const Case& c : cases) {
        auto r = edges::decode_page_checksums(c.bytes, entries);
        ASSERT_FALSE(r.ok()) << c.detail;
        EXPECT_EQ(corrupt_detail(r.error()), c.detail);
    }
}

// Each refusal by verify_binding changes one input and leaves the others matching, so the check
// under test is the one reported. Passing nullopt leaves the object path unchecked.
TEST(EdgeFormat, BindingDetectsHeaderAndRootChanges) {
    const std::string good = small_table();
    auto r = EdgeSstReader::open(SharedBytes(good));
    ASSERT_TRUE(r.ok());
    const EdgeSectionEntry* b = (*r)->footer().find(edges::kIdentityBinding);
    EdgeSstBinding binding = *edges::check_binding(std::string_view(good).substr(b->offset, b->length));
    const auto& entries = (*r)->footer().entries;
    std::string header = good.substr(0, 64);
    EXPECT_TRUE(edges::verify_binding(binding, header, entries, std::nullopt).ok());
    std::string flipped = header;
    flipped[12] ^= 0x8;
    EXPECT_EQ(corrupt_detail(edges::verify_binding(binding, flipped, entries, std::nullopt).error()),
              "edge SST binding header checksum mismatch");
    // A root computed over every entry (directory and binding included) is not the section root.
    std::string all;
    for (const auto& e : entries) ASSERT_TRUE(e.encode(all).ok());
    EdgeSstBinding wrong = binding;
    wrong.section_root = XXH3_64bits(all.data(), all.size());
    EXPECT_EQ(corrupt_detail(edges::verify_binding(wrong, header, entries, std::nullopt).error()),
              "edge SST binding section-root mismatch");
    edges::Key16 other{};
    EXPECT_EQ(corrupt_detail(edges::verify_binding(binding, header, entries, other).error()),
              "edge SST binding UUID does not match immutable object path");
    EXPECT_EQ(corrupt_detail(edges::check_binding("QXEBND02").error()), "edge SST binding length 8 != 40");
}

// The full messages include the kind of error: damaged structure is reported as a corrupted
// artefact, an unsupported offsets width as an invariant violation.
TEST(EdgeFormat, OpenRefusalsOfTheWholeReader) {
    const std::string good = small_table();
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    std::string long_footer = good;
    const uint32_t bogus = static_cast<uint32_t>(good.size() + 1);
    // footer_len is the 4 bytes ahead of the 8-byte magic. The footer checksum doesn't cover it,
    // so nothing has to be rehashed.
    std::memcpy(long_footer.data() + good.size() - 12, &bogus, 4);
    std::string bits28 = with_footer(good, [](EdgeSstFooter& f) { f.offsets_bits = 28; });
    // The body keeps its binding, whose root was computed with the removed entry. The expected
    // message shows that a missing section is reported ahead of a binding mismatch.
    std::string no_lsn = with_footer(good, [](EdgeSstFooter& f) { std::erase_if(f.entries, [](auto& e) { return e.kind == 4; }); });
    std::string no_tomb_flag = good;
    // Claims tombstones in a table without that section. The header checksum in the binding no
    // longer matches either, yet the disagreement is what open reports.
    no_tomb_flag[12] |= 0x2;
    std::string prop_tag = good;
    Case cases[] = {
        {"footer_len", long_footer, "corrupted artefact at <edges>: footer_len " + std::to_string(bogus) +
                                        " exceeds file size " + std::to_string(good.size())},
        {"offsets_bits", bits28, "invariant violation: unsupported offsets_bits=28; expected one of 24/32/40/48"},
        {"missing lsn", no_lsn, "corrupted artefact at <edges>: edge SST missing mandatory section kind 0x0004"},
        {"tomb flag", no_tomb_flag,
         "corrupted artefact at <edges>: HAS_TOMBSTONES flag and tombstone section presence disagree"},
    };
    for (const Case& c : cases) {
        auto r = EdgeSstReader::open(SharedBytes(c.bytes));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

// Each byte carries 7 bits, low group first, and its top bit announces another byte: 80 01 is 0 +
// (1 << 7) = 128. Nine bytes fill bits 0 to 62, leaving bit 63 for the tenth, so 01 gives 1 << 63,
// 02 would be bit 64, and 81 asks for an eleventh byte. A nullopt value marks a case that must
// fail.
TEST(EdgeFormat, Varints) {
    struct Case {
        std::string bytes;
        std::optional<uint64_t> value;
        std::string message;
    } cases[] = {
        {"\x05", 5, ""},
        {"\x80\x01", 128, ""},
        {std::string("\x80\x00", 2), 0, ""},  // non-minimal is accepted
        {std::string(9, '\x80') + "\x01", 1ull << 63, ""},
        {std::string(9, '\x80') + "\x02", std::nullopt,
         "invariant violation: varint overflows u64: top byte sets bits beyond bit 63"},
        {std::string(9, '\x80') + "\x81", std::nullopt, "invariant violation: varint overflows u64"},
        {"\x80", std::nullopt, "invariant violation: varint truncated: read past end of buffer"},
        {"", std::nullopt, "invariant violation: varint truncated: read past end of buffer"},
    };
    for (const Case& c : cases) {
        auto r = edges::read_varint(c.bytes, 0);
        if (c.value) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->value, *c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// The cap is a decimal byte count of at least 16. Surrounding whitespace and a leading plus are
// accepted, a unit suffix or a minus sign isn't, and an unset variable gives 67108864, or 64 MiB.
TEST(EdgeFormat, DecodeCapFromTheEnvironment) {
    using Env = std::map<std::string, std::optional<std::string>>;
    const std::string var = "KORVEL_EDGE_DECODE_MAX_BYTES";
    struct Case {
        std::optional<std::string> value;
        std::optional<uint64_t> cap;
        std::string message;
    } cases[] = {
        {std::nullopt, 67108864, ""},
        {" 1024\t", 1024, ""},
        {"+16", 16, ""},
        {"15", std::nullopt, "invariant violation: " + var + " must be at least 16"},
        {"0", std::nullopt, "invariant violation: " + var + " must be at least 16"},
        {"1k", std::nullopt, "invariant violation: " + var + " must be an exact positive byte count: invalid digit found in string"},
        {"-5", std::nullopt, "invariant violation: " + var + " must be an exact positive byte count: invalid digit found in string"},
        {"", std::nullopt, "invariant violation: " + var + " must be an exact positive byte count: cannot parse integer from empty string"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnv env(Env{{var, c.value}});
        auto r = edges::decode_max_bytes();
        if (c.cap) {
            ASSERT_TRUE(r.ok()) << c.value.value_or("unset");
            EXPECT_EQ(*r, *c.cap);
        } else {
            ASSERT_FALSE(r.ok()) << *c.value;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // With a cap of 16 a key of degree 2 is refused even though its block is intact.
    testing::ScopedEnv env(Env{{var, "16"}});
    auto r = EdgeSstReader::open(SharedBytes(small_table()));
    ASSERT_TRUE(r.ok());
    // Opening succeeds under the small cap; the refusal comes from the read. Key 1 has two
    // partners of 16 bytes each, so it needs 32.
    auto rows = (*r)->read_edge_rows(seq(1));
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), "invariant violation: decoded partner block requires 32 bytes, above " + var +
                                          "=16; use paged expansion");
}

TEST(EdgeFormat, FenceLocateAndSearch) {
    // The fences mark indexes 0, 4 and 8 of a run of ten keys. A position is a byte offset, index
    // times 16, while locate returns a half-open window of indexes. Probe 50 falls between the
    // fences at 40 and 80, giving [4, 8); 90 is past the last fence, so its window ends with the
    // run, [8, 10).
    FenceIndex f;
    f.stride = 4;
    for (uint64_t o : {0, 4, 8}) f.entries.push_back({seq(o * 10), o * 16});
    struct Case {
        uint64_t probe;
        std::pair<uint64_t, uint64_t> window;
    } cases[] = {{40, {4, 8}}, {50, {4, 8}}, {90, {8, 10}}, {0, {0, 4}}};
    for (const Case& c : cases) EXPECT_EQ(FenceIndex::locate(f.entries, seq(c.probe), 10), c.window) << c.probe;
    NodeId below;  // all zero: below every entry
    // Below the first fence the window is empty, as the run holds no smaller key. With no fences
    // at all, nothing narrows the search and the window is the whole run.
    EXPECT_EQ(FenceIndex::locate(f.entries, below, 10), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(FenceIndex::locate({}, below, 10), (std::pair<uint64_t, uint64_t>{0, 10}));
    EXPECT_EQ(corrupt_detail(FenceIndex::decode("1234567").error()), "fence index header truncated (7 bytes)");
    // Stride 4 and count 2, each 4 bytes, call for 8 + 2 * 24 = 56 bytes in total; the 47 bytes
    // appended below make it 55.
    std::string two("\x04\0\0\0\x02\0\0\0", 8);
    EXPECT_EQ(corrupt_detail(FenceIndex::decode(two + std::string(47, 'k')).error()),
              "fence index size mismatch: expected 56, got 55");
    EXPECT_TRUE(FenceIndex::decode(std::string("\x04\0\0\0\0\0\0\0", 8))->entries.empty());
    EXPECT_EQ(edges::search_fixed16(std::string(33, 'a'), seq(1)).error().message(),
              "invariant violation: fixed-16 sequence length 33 is not divisible by 16");
    EXPECT_FALSE(edges::search_fixed16("", seq(1))->has_value());
}

TEST(EdgeFormat, SearchFixed16FindsWhatAByteCompareFinds) {
    // Runs short and long, of random ids and of clustered ones (ids sharing their first 8 or 15
    // bytes, high bits set): the search orders them as unsigned bytes from the first, however
    // it narrows the run down.
    std::mt19937_64 rng(11);
    // memcmp compares bytes as unsigned, so 0x80 sorts above 0x7f. The sort and binary_search must
    // share this order.
    auto bytewise = [](const NodeId& a, const NodeId& b) {
        return std::memcmp(a.bytes.data(), b.bytes.data(), 16) < 0;
    };
    for (size_t size : {1, 2, 63, 64, 300, 5000}) {
        for (bool clustered : {false, true}) {
            std::vector<NodeId> ids;
            for (size_t i = 0; i < size; ++i) {
                NodeId id;
                for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
                // When i is a multiple of 15 both fills run, and the second overwrites the first.
                // Ids from the second fill differ in the last byte alone, so at most 256 are
                // distinct and the largest size is bound to repeat some.
                if (clustered && i % 3 == 0) std::fill(id.bytes.begin(), id.bytes.begin() + 8, uint8_t{0x80});
                if (clustered && i % 5 == 0) std::fill(id.bytes.begin(), id.bytes.begin() + 15, uint8_t{0x7f});
                ids.push_back(id);
            }
            std::sort(ids.begin(), ids.end(), bytewise);
            // Duplicates have to go: the loop below expects each id at its own index, which a
            // repeated id would leave ambiguous. From here on ids.size() can be less than size.
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::string run;
            for (const NodeId& id : ids) run.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
            for (size_t i = 0; i < ids.size(); ++i) {
                ASSERT_EQ(edges::search_fixed16(run, ids[i]).value(), std::optional<uint64_t>(i)) << size << " " << i;
                // The cast wraps 0 - 1 to 255 and 255 + 1 to 0. A neighbour may itself be in the
                // run, so the expected answer is looked up and not assumed to be a miss.
                for (int delta : {-1, 1}) {
                    NodeId near = ids[i];
                    near.bytes[15] = static_cast<uint8_t>(near.bytes[15] + delta);
                    const bool present = std::binary_search(ids.begin(), ids.end(), near, bytewise);
                    ASSERT_EQ(edges::search_fixed16(run, near).value().has_value(), present) << size << " " << i;
                }
            }
            NodeId lowest, highest;
            highest.bytes.fill(0xff);
            EXPECT_EQ(edges::search_fixed16(run, lowest).value().has_value(), ids.front() == lowest);
            EXPECT_EQ(edges::search_fixed16(run, highest).value().has_value(), ids.back() == highest);
        }
    }
}

}  // namespace
}  // namespace korvel
