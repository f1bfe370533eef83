/*
 * Checks the byte format of a paged index: a 64-byte header, then pages of 4096 bytes, then the
 * region of external values. Headers and pages are built or forged as strings, passed to the
 * encode, decode, verify and range functions, and compared by value or by exact error text. The
 * two format versions run side by side because they differ in what a checksum covers. Forged bytes
 * matter as much as good ones: each is shaped to get past the earlier checks and fail at the one
 * under test. Helpers write integers low byte first, as the format does.
 */
#include "storage/sst/paged_index/paged_format.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "paged_test_util.h"

namespace korvel {
namespace {

using namespace paged_test;
using paged_index::kPageSize;

// The fields have to agree, since decode checks their bounds: root 2 lies below the page count 3,
// and the value region starts right after the header and pages, at 64 + 3 * 4096 = 12352. Changing
// one number here can turn the round trip into a bounds error.
PagedIndexHeader sample_header(bool v2) {
    PagedIndexHeader h;
    h.kind = PagedIndexKind::Equality;
    h.v2 = v2;
    h.root_page = 2;
    h.page_count = 3;
    h.leaf_count = 2;
    h.entry_count = 10;
    h.value_region_offset = 64 + 3 * kPageSize;
    return h;
}

// Overwrites four bytes at an offset, low byte first, so 8192 becomes 00 20 00 00. With rehash the
// header checksum at bytes 44 to 47 is recomputed; without that step a V2 header would fail as a
// checksum mismatch before its changed field was looked at. The header is taken by value, so the
// caller's copy stays intact for the next case.
std::string with_u32(std::string h, size_t at, uint32_t v, bool rehash) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    if (rehash) {
        uint32_t c = paged_index::header_crc(h);
        for (int i = 0; i < 4; ++i) h[44 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
    }
    return h;
}

TEST(PagedFormatTest, HeaderRoundTripsAndIsChecked) {
    for (bool v2 : {true, false}) {
        std::string bytes = sample_header(v2).encode();
        ASSERT_EQ(bytes.size(), 64u);
        EXPECT_EQ(bytes.substr(0, 8), v2 ? "KORVPG02" : "KORVPG01");
        // The extra bytes show that decode reads its 64 bytes and accepts a longer buffer.
        auto h = PagedIndexHeader::decode(bytes + "trailing", PagedIndexKind::Equality);
        ASSERT_TRUE(h.ok()) << h.error().message();
        EXPECT_EQ(h->v2, v2);
        EXPECT_EQ(h->root_page, 2u);
        EXPECT_EQ(h->page_count, 3u);
        EXPECT_EQ(h->leaf_count, 2u);
        EXPECT_EQ(h->entry_count, 10u);
        EXPECT_EQ(h->value_region_offset, 64 + 3 * kPageSize);
        // V1 stores no header checksum, so its slot stays zero.
        if (!v2) {
            EXPECT_EQ(bytes.substr(44, 4), std::string(4, '\0'));
        }
    }

    const std::string v2 = sample_header(true).encode();
    const std::string v1 = sample_header(false).encode();
    // Clears the kind byte without resealing. V2 must report the checksum first, while V1 has none
    // to fail and gets as far as the kind check.
    auto kind0 = [](std::string h) { h[8] = 0; return h; };
    // An empty message means decode must succeed. Page numbers start at 0, so with three pages a
    // root of 3 is the first one out of bounds. The value region patch replaces just the low half
    // of a 64-bit offset, which is enough because 64 + 4 * 4096 = 16448 fits there.
    struct Case {
        const char* name;
        std::string bytes;
        PagedIndexKind expected;
        std::string message;
    } cases[] = {
        {"63 bytes", v2.substr(0, 63), PagedIndexKind::Equality, "invalid paged-index header"},
        {"bad magic", "KORVPG03" + v2.substr(8), PagedIndexKind::Equality, "invalid paged-index header"},
        {"v2 kind 0", kind0(v2), PagedIndexKind::Equality, "paged-index header checksum mismatch"},
        {"v1 kind 0", kind0(v1), PagedIndexKind::Equality, "paged index has unknown kind 0"},
        {"kind mismatch", v2, PagedIndexKind::NodeRecord,
         "paged-index kind mismatch: expected NodeRecord, got Equality"},
        {"page size", with_u32(v2, 12, 8192, true), PagedIndexKind::Equality,
         "unsupported paged-index page size 8192"},
        {"leaf count 0", with_u32(v2, 24, 0, true), PagedIndexKind::Equality, "invalid paged-index header bounds"},
        {"root = page count", with_u32(v2, 16, 3, true), PagedIndexKind::Equality,
         "invalid paged-index header bounds"},
        {"value region one page off", with_u32(v2, 36, 64 + 4 * kPageSize, true), PagedIndexKind::Equality,
         "invalid paged-index header bounds"},
        {"v1 damage unchecked", with_u32(v1, 48, 7, false), PagedIndexKind::Equality, ""},
    };
    for (const auto& c : cases) {
        auto r = PagedIndexHeader::decode(c.bytes, c.expected);
        EXPECT_EQ(message_of(r), c.message.empty() ? "" : invariant(c.message)) << c.name;
    }
    EXPECT_EQ(message_of(paged_index::v1_fallback_error(false)),
              invariant("paged-index V1 has no complete integrity envelope; use the authoritative fallback"));
}

TEST(PagedFormatTest, PageChecksumCoverageDependsOnVersion) {
    auto page = paged_index::build_page(true, 0, 0, paged_index::kNoPage, "");
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(paged_index::verify_page(*page, true).ok());
    // The size must match exactly, so one byte too many gets the same error as one too few. For
    // 4097 the substr keeps the whole page and resize appends a zero; for 4095 it drops the last
    // byte.
    for (size_t len : {size_t(4095), size_t(4097)}) {
        std::string p = page->substr(0, std::min(len, page->size()));
        p.resize(len, '\0');
        EXPECT_EQ(message_of(paged_index::verify_page(p, true)), invariant("short paged-index page"));
    }
    auto v1 = paged_index::build_page(false, 0, 0, paged_index::kNoPage, "abc");
    ASSERT_TRUE(v1.ok());
    // Bytes 0 to 11 are the page header fields ahead of the checksum at byte 12. The V2 checksum
    // covers them and the V1 checksum does not, so the same flip is refused in one and goes
    // unnoticed in the other.
    for (size_t at = 0; at < 12; ++at) {
        std::string p2 = *page, p1 = *v1;
        p2[at] ^= 0x20;
        p1[at] ^= 0x20;
        EXPECT_EQ(message_of(paged_index::verify_page(p2, true)), invariant("paged-index page checksum mismatch"));
        EXPECT_TRUE(paged_index::verify_page(p1, false).ok()) << at;
    }
    std::string body_flip = *v1;
    // The body starts at byte 16, so this flips the "b" of "abc"; V1 does cover the body.
    body_flip[17] ^= 1;
    EXPECT_FALSE(paged_index::verify_page(body_flip, false).ok());
    // A page has 4096 - 16 = 4080 bytes for its body, so 4081 is the smallest size that overflows.
    EXPECT_EQ(message_of(paged_index::build_page(true, 0, 0, 0, std::string(4081, 'x'))),
              invariant("paged-index page overflow"));
}

// Pages whose counts promise more than their bytes hold fail with the field that ran out.
TEST(PagedFormatTest, DecodersNameTheTruncatedField) {
    // Builds a 16-byte page header holding just the count at bytes 4 to 7, then the body. The
    // checksum stays zero because the decoders leave that check to verify_page, and nothing is
    // padded, so the body's end is the page's end and a field can really run out.
    auto page_with = [](uint32_t count, std::string body) {
        std::string p(16, '\0');
        for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
        return p + body;
    };
    // The explicit length 2 keeps the zero byte, at which a plain literal would end.
    const std::string key3 = std::string("\x03\x00", 2) + "abc";
    // A Unique entry is key length, key, value length, value; an Equality entry follows its key
    // with an 8-byte offset, a 4-byte length and, in V2, a 4-byte checksum. Each body stops inside
    // or just before the field its message names. The count 0xFFFFFFFF has one complete entry
    // behind it, so decoding must stop at the second key length.
    struct Case {
        const char* name;
        std::string page;
        PagedIndexKind kind;
        const char* message;
    } cases[] = {
        {"7 bytes", std::string(7, '\0'), PagedIndexKind::Unique, "truncated paged-index u32"},
        {"key length", page_with(1, "\x03"), PagedIndexKind::Unique, "truncated paged-index u16"},
        {"key bytes", page_with(1, std::string("\x05\x00", 2) + "ab"), PagedIndexKind::Unique,
         "truncated paged-index page"},
        {"inline value length", page_with(1, key3), PagedIndexKind::Unique, "truncated paged-index u16"},
        {"inline value bytes", page_with(1, key3 + std::string("\x04\x00", 2) + "x"), PagedIndexKind::Unique,
         "truncated paged-index page"},
        {"external offset", page_with(1, key3 + "1234"), PagedIndexKind::Equality, "truncated paged-index u64"},
        {"external length", page_with(1, key3 + "12345678" + "12"), PagedIndexKind::Equality,
         "truncated paged-index u32"},
        {"external crc", page_with(1, key3 + "12345678" + "1234"), PagedIndexKind::Equality,
         "truncated paged-index u32"},
        {"count past body", page_with(0xFFFFFFFF, key3 + std::string("\x00\x00", 2)), PagedIndexKind::Unique,
         "truncated paged-index u16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(paged_index::decode_leaf(c.page, c.kind, true)), invariant(c.message)) << c.name;

    // The same bytes fail above as V2 for want of a checksum; a V1 entry ends after its length, so
    // here they are complete.
    const std::string v1_leaf = page_with(1, key3 + "12345678" + "1234");  // the entries point into it
    auto ok = paged_index::decode_leaf(v1_leaf, PagedIndexKind::Equality, false);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->front().key, "abc");
    EXPECT_FALSE(ok->front().external->crc.has_value());

    EXPECT_EQ(message_of(paged_index::decode_internal(page_with(1, key3 + "12"))),
              invariant("truncated paged-index u32"));
    EXPECT_EQ(message_of(paged_index::decode_internal(page_with(2, key3 + "1234"))),
              invariant("truncated paged-index u16"));
    // Decoding accepts zero entries; refusing an empty internal page is left to the lookup.
    auto none = paged_index::decode_internal(page_with(0, ""));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Walks step over entries shaped like the one before without reading each length first; an
// entry of another shape, or one that does not fit, must still be read field by field.
TEST(PagedFormatTest, WalksReadEveryEntryWhateverTheMixOfShapes) {
    auto u16 = [](size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto u32 = [](uint32_t v) {
        std::string o;
        for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return o;
    };
    auto page_with = [&](size_t count, const std::string& body) {
        return std::string(4, '\0') + u32(static_cast<uint32_t>(count)) + std::string(8, '\0') + body;
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto inline_body = [&](const Pairs& entries) {
        std::string b;
        for (const auto& [k, v] : entries) b += u16(k.size()) + k + u16(v.size()) + v;
        return b;
    };
    const std::string k16(16, 'k'), k15(15, 'j'), k17(17, 'm');
    // In the second case every entry takes 28 bytes: 16 + 8, 15 + 9 and 17 + 7, plus two 2-byte
    // lengths. Matching the total size alone would therefore split keys and values in the wrong
    // place; both lengths have to be compared.
    const struct {
        const char* name;
        Pairs entries;
    } inline_cases[] = {
        {"one shape", {{k16, "vvvvvvvv"}, {k16, "wwwwwwww"}, {k16, "xxxxxxxx"}}},
        {"one size, keys and values split differently", {{k16, "12345678"}, {k15, "123456789"}, {k17, "1234567"}}},
        {"one key size, values of several", {{k16, "1234"}, {k16, "12345678"}, {k16, ""}, {k16, "1234"}}},
        {"shapes alternating", {{"abc", "12"}, {k16, ""}, {"abd", "34"}, {k16, ""}, {"abe", "56"}}},
        {"empty keys and values", {{"", ""}, {"", ""}, {"a", ""}, {"", "b"}}},
    };
    for (const auto& c : inline_cases) {
        // The trailing zeros leave room to step past the last entry. They would read as empty
        // entries, so the count has to end the walk.
        const std::string page = page_with(c.entries.size(), inline_body(c.entries)) + std::string(64, '\0');
        auto got = paged_index::decode_leaf(page, PagedIndexKind::Unique, true);
        ASSERT_TRUE(got.ok()) << c.name;
        Pairs seen;
        for (const auto& e : *got) seen.emplace_back(std::string(e.key), std::string(e.inline_value));
        EXPECT_EQ(seen, c.entries) << c.name;
    }

    // The third entry has the shape of the first two but runs past the page's end.
    const std::string two = inline_body({{k16, "12345678"}, {k16, "abcdefgh"}});
    // A whole entry of this shape takes 28 bytes, but the third has 12, 19 and 27. The error must
    // still name the field that ran out, even when a single byte is missing.
    const struct {
        const char* name;
        std::string page;
        const char* message;
    } cut_cases[] = {
        {"key cut", page_with(3, two + u16(16) + "0123456789"), "truncated paged-index page"},
        {"value length cut", page_with(3, two + u16(16) + k16 + "\x08"), "truncated paged-index u16"},
        {"value cut", page_with(3, two + u16(16) + k16 + u16(8) + "1234567"), "truncated paged-index page"},
    };
    for (const auto& c : cut_cases)
        EXPECT_EQ(message_of(paged_index::decode_leaf(c.page, PagedIndexKind::Unique, true)), invariant(c.message))
            << c.name;

    // External references: a key of another length between two of the same.
    for (bool v2 : {true, false}) {
        std::string body;
        const std::vector<std::string> keys = {k16, k15, k16};
        // The 64-bit offset is written as two halves, the low one first. For i = 1 the entry holds
        // offset 101, length 11 and, in V2, checksum 7.
        for (uint32_t i = 0; i < 3; ++i)
            body += u16(keys[i].size()) + keys[i] + u32(100 + i) + u32(0) + u32(10 + i) + (v2 ? u32(7 * i) : "");
        const std::string page = page_with(3, body);  // the entries point into it
        auto got = paged_index::decode_leaf(page, PagedIndexKind::Equality, v2);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got->size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*got)[i].key, keys[i]);
            EXPECT_EQ((*got)[i].external->offset, 100u + i);
            EXPECT_EQ((*got)[i].external->length, 10u + i);
            // The first V2 checksum is 0 and must come back as a present value, distinct from V1's
            // absent one.
            EXPECT_EQ((*got)[i].external->crc, v2 ? std::optional<uint32_t>(7 * i) : std::nullopt);
        }
    }

    // Internal pages: separators of mixed lengths, then one cut in its child number.
    std::string body;
    const std::vector<std::string> seps = {k16, k16, k15, k16};
    for (uint32_t i = 0; i < 4; ++i) body += u16(seps[i].size()) + seps[i] + u32(i + 1);
    const std::string internal_page = page_with(4, body);
    auto internal = paged_index::decode_internal(internal_page);
    ASSERT_TRUE(internal.ok());
    ASSERT_EQ(internal->size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*internal)[i].separator, seps[i]);
        EXPECT_EQ((*internal)[i].child, i + 1);
    }
    // The four good entries come first, so the failure is met in mid-walk: the fifth has two of
    // its child number's four bytes.
    EXPECT_EQ(message_of(paged_index::decode_internal(page_with(5, body + u16(16) + k16 + "12"))),
              invariant("truncated paged-index u32"));
}

TEST(PagedFormatTest, ByteRangesRefuseOverflow) {
    // Page 2 of an index at offset 100 starts at 100 + 64 + 8192 = 8356 and ends at 12452.
    auto page = paged_index::page_byte_range(100, 2);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->start, 100 + 64 + 2 * kPageSize);
    EXPECT_EQ(page->end, page->start + kPageSize);
    // Adding the 64-byte header gives exactly 2^64, so this is the lowest base at which the start
    // of page 0 wraps.
    EXPECT_EQ(message_of(paged_index::page_byte_range(UINT64_MAX - 63, 0)),
              invariant("paged-index page offset overflow"));
    // Page 1 starts at UINT64_MAX - 64, which still fits; adding the page size is what overflows.
    EXPECT_EQ(message_of(paged_index::page_byte_range(UINT64_MAX - 64 - 4096 - 64, 1)),
              invariant("paged-index page end overflow"));
    EXPECT_EQ(message_of(paged_index::external_value_range(1, UINT64_MAX, 0)),
              invariant("paged-index external value offset overflow"));
    // The start, UINT64_MAX - 2, fits, and a length of 3 takes the end one past the maximum.
    EXPECT_EQ(message_of(paged_index::external_value_range(UINT64_MAX - 4, 2, 3)),
              invariant("paged-index external value end overflow"));
    EXPECT_EQ(message_of(paged_index::header_byte_range(UINT64_MAX - 10)),
              invariant("paged-index header offset overflow"));
    EXPECT_EQ(message_of(paged_index::read_u32_at("abc", 0)), invariant("truncated paged-index u32"));
}

}  // namespace
}  // namespace korvel
