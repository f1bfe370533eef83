/*
 * Pins down the byte encodings of node property pages: single values first, then the fixed-size
 * header and footer, and last the page-index entry. The value tests run the streaming encoder, the
 * scalar shortcut, the size measure and the decoder, and compare them with each other and with
 * written-out bytes. Limits are tested on both sides: measuring refuses a value with a
 * precondition error, decoding refuses bytes with a corruption error. The header, footer and entry
 * tests damage a good encoding in one place at a time, so that the expected message also shows
 * which check comes first.
 */
#include "storage/sst/node_props/format.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "storage/sst/node_props/value_codec.h"

namespace korvel::testing {
namespace {

using property_pages::decode_cell_value;

// Joins the streamed chunks and checks that the count stream_value returns equals the bytes it
// handed out. No limits are passed, so this also encodes values that the decoder is expected to
// refuse.
std::string encode(const Value& v) {
    std::string out;
    auto n = property_pages::stream_value(v, [&](std::string_view c) -> StorageResult<void> {
        out.append(c);
        return {};
    });
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(*n, out.size());
    return out;
}

std::string hex(std::string_view b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    // Unsigned, because where char is signed a byte such as 0xFE would shift to a negative table
    // index; here it gives 15 and 14, so "FE".
    for (unsigned char c : b) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// `depth` nested lists around `inner` (none: the innermost list is empty).
Value nested(int depth, std::optional<Value> inner) {
    // This is already the first list, so the loop adds only depth - 1 more around it.
    Value v = inner ? Value::list({*inner}) : Value::list({});
    for (int i = 1; i < depth; ++i) v = Value::list({v});
    return v;
}

// A string is its tag, a little-endian 32-bit length and the bytes. A map is its tag, an entry
// count, and for each entry a length-prefixed key without a tag and then a tagged value: {k: 1}
// takes 1 + 4 + 5 + 9 = 19 bytes.
TEST(NodePropertyValueCodec, GoldenEncodings) {
    EXPECT_EQ(hex(encode(Value::str("abc"))), "04 03 00 00 00 61 62 63");
    EXPECT_EQ(hex(encode(Value::map({{"k", Value::i64(1)}}))),
              "0B 01 00 00 00 01 00 00 00 6B 02 01 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(encode(Value::boolean(true))), "01 01");
}

TEST(NodePropertyValueCodec, ScalarPartsAreTheStreamedBytes) {
    // The pages take a scalar's head and tail without the streamer: both must be the golden
    // bytes, and a value with elements must be left to the streamer.
    struct Case {
        Value value;
        const char* hex;  // empty: not a scalar
    };
    // Numbers are little-endian: 258 is 0x0102 and so starts 02 01, and -2 is FE followed by seven
    // FF. A date takes four bytes and a date-time eight.
    const Case cases[] = {
        {Value::null(), "00"},
        {Value::boolean(false), "01 00"},
        {Value::i64(-2), "02 FE FF FF FF FF FF FF FF"},
        {Value::f64(1.0), "03 00 00 00 00 00 00 F0 3F"},
        {Value::str(""), "04 00 00 00 00"},
        {Value::str("person-000000001"),
         "04 10 00 00 00 70 65 72 73 6F 6E 2D 30 30 30 30 30 30 30 30 31"},
        {Value::bytes(std::string("\0\xff", 2)), "05 02 00 00 00 00 FF"},
        {Value::date(-3), "08 FD FF FF FF"},
        {Value::date_time(258), "09 02 01 00 00 00 00 00 00"},
        {Value::vec({1.0f}), ""},
        {Value::vec_i8({1}, 0.5f), ""},
        {Value::list({}), ""},
        {Value::map({}), ""},
    };
    for (const Case& c : cases) {
        // Nine bytes are one tag and an eight-byte number, the longest fixed-width encoding among
        // the cases.
        char head[9];
        // Starts as text that no case expects, so a call that leaves the tail unset for a
        // fixed-width scalar fails the comparison below.
        std::string_view tail = "untouched";
        const size_t n = property_pages::scalar_value_parts(c.value, head, tail);
        if (*c.hex == '\0') {
            EXPECT_EQ(n, 0u) << c.value.debug();
            continue;
        }
        EXPECT_EQ(hex(std::string(head, n) + std::string(tail)), c.hex) << c.value.debug();
        EXPECT_EQ(hex(encode(c.value)), c.hex) << c.value.debug();
    }
}

// Null appears only inside the list and the map, because decode_cell_value refuses it at the top
// level.
TEST(NodePropertyValueCodec, EveryKindRoundTripsAndMeasuresItsOwnSize) {
    const NodePropertyLimits limits;
    const Value values[] = {
        Value::boolean(false),
        Value::i64(-7),
        Value::f64(-0.0),
        Value::str(""),
        Value::str("héllo"),
        Value::bytes(std::string("\0\xff", 2)),
        Value::vec({1.5f, -2.0f}),
        Value::vec_i8({-1, 2, 127}, 0.25f),
        Value::date(-3),
        Value::date_time(1700000000000000),
        Value::list({Value::null(), Value::i64(1), Value::list({})}),
        Value::map({{"", Value::null()}, {"a", Value::map({{"b", Value::str("c")}})}}),
    };
    for (const Value& v : values) {
        const std::string bytes = encode(v);
        auto measured = property_pages::measure_value(v, limits);
        ASSERT_TRUE(measured.ok()) << v.debug();
        EXPECT_EQ(*measured, bytes.size()) << v.debug();
        auto back = decode_cell_value(bytes, limits);
        ASSERT_TRUE(back.ok()) << v.debug() << ": " << back.error().message();
        // Compares encodings and not values: as doubles -0.0 and 0.0 are equal, so only the bytes
        // show a lost sign.
        EXPECT_EQ(encode(*back), bytes) << v.debug();
    }
}

TEST(NodePropertyValueCodec, WriterLimits) {
    const NodePropertyLimits limits;
    const std::string pre = "precondition failed: ";
    struct Case {
        const char* what;
        Value value;
        std::string error;  // empty: accepted
    };
    // Each limit is tried at its last accepted and first refused size. Depth starts at 0 for the
    // outermost value, so 33 nested lists put the innermost at 32 and a value inside it at 33. A
    // vector or list counts as one element itself, so 999999 items make exactly 1000000. A string
    // adds a tag and a four-byte length: 67108859 + 5 = 67108864 still fits.
    const Case cases[] = {
        {"innermost list at depth 32", nested(33, std::nullopt), ""},
        {"a value at depth 33", nested(33, Value::null()), pre + "node property Value depth exceeds 32"},
        {"vector of 999999", Value::vec(std::vector<float>(999999)), ""},
        {"vector of 1000000", Value::vec(std::vector<float>(1000000)),
         pre + "node property Value elements exceed 1000000"},
        {"list of 999999", Value::list(ValueList(999999, Value::i64(1))), ""},
        {"list of 1000000", Value::list(ValueList(1000000, Value::i64(1))),
         pre + "node property Value elements exceed 1000000"},
        {"string of max - 5", Value::str(std::string(67108859, 'x')), ""},
        {"string of max - 4", Value::str(std::string(67108860, 'x')),
         pre + "encoded node property value exceeds 67108864 bytes"},
        {"map key of 1025", Value::map({{std::string(1025, 'k'), Value::i64(1)}}),
         pre + "node property Map key requires 1025 bytes, above 1024"},
        {"empty map key", Value::map({{"", Value::i64(1)}}), ""},
    };
    for (const Case& c : cases) {
        auto m = property_pages::measure_value(c.value, limits);
        if (c.error.empty()) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on an accepted value.
            EXPECT_TRUE(m.ok()) << c.what << ": " << m.error().message();
        } else {
            // ASSERT ends the whole test here, because the next line needs an error to read; the
            // cases after a wrongly accepted one do not run.
            ASSERT_FALSE(m.ok()) << c.what;
            EXPECT_EQ(m.error().message(), c.error) << c.what;
        }
    }
}

TEST(NodePropertyValueCodec, DecoderRefusals) {
    const NodePropertyLimits limits;
    std::string deep = encode(nested(33, std::nullopt));
    std::string too_deep = encode(nested(33, Value::i64(1)));
    // Only the tag and the count are present, with no floats after them. Expecting the element
    // error and not the truncation error shows that the count is checked before the payload.
    std::string big_vec = "\x06";
    big_vec += std::string("\x40\x42\x0f\x00", 4);  // 1000000 elements declared
    struct Case {
        const char* what;
        std::string bytes;
        std::string detail;  // empty: decodes
    };
    // Explicit lengths keep the zero bytes, at which a plain literal would end. The map literals
    // are split before b and a because a hex escape swallows every hex digit that follows it. The
    // list count 41 42 0F 00 is 1000001, one above the limit, and the key length 01 04 00 00 is
    // 1025, one above the name ceiling; both are refused although nothing follows them.
    const Case cases[] = {
        {"depth 32", deep, ""},
        {"depth 33", too_deep, "node property Value depth exceeds 32"},
        {"vector of 1000000 (the vector counts itself)", big_vec, "node property Value elements exceed 1000000"},
        {"list count above the limit", std::string("\x0a\x41\x42\x0f\x00", 5),
         "node property Value collection exceeds 1000000 elements"},
        {"unsorted map keys", std::string("\x0b\x02\x00\x00\x00\x01\x00\x00\x00" "b\x00\x01\x00\x00\x00" "a\x00", 17),
         "node property Map keys are not strictly sorted"},
        {"equal map keys", std::string("\x0b\x02\x00\x00\x00\x01\x00\x00\x00" "a\x00\x01\x00\x00\x00" "a\x00", 17),
         "node property Map keys are not strictly sorted"},
        {"bool byte 2", std::string("\x01\x02", 2), "node property Bool has a non-canonical byte"},
        {"unknown tag", std::string("\x0c", 1), "node property Value has unknown tag 12"},
        {"truncated string", std::string("\x04\x05\x00\x00\x00" "ab", 7), "node property Value is truncated"},
        {"truncated tag inside list", std::string("\x0a\x01\x00\x00\x00", 5), "node property Value is truncated"},
        {"trailing byte", std::string("\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10),
         "node property Value has trailing bytes"},
        {"top-level null", std::string("\x00", 1), "top-level Null must use the explicit property-cell state"},
        {"empty", std::string(), "node property encoded Value has an invalid length"},
        {"bad utf-8", std::string("\x04\x01\x00\x00\x00\xff", 6),
         "node property String is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"map key past the name ceiling", std::string("\x0b\x01\x00\x00\x00\x01\x04\x00\x00", 9),
         "node property Map key exceeds configured name ceiling"},
    };
    for (const Case& c : cases) {
        auto v = decode_cell_value(c.bytes, limits);
        if (c.detail.empty()) {
            EXPECT_TRUE(v.ok()) << c.what << ": " << v.error().message();
        } else {
            ASSERT_FALSE(v.ok()) << c.what;
            EXPECT_EQ(v.error().message(), "corrupted artefact at <node-property-pages>: " + c.detail) << c.what;
        }
    }
}

TEST(NodePropertyValueCodec, DeepNestingWithARaisedLimitDoesNotRecurse) {
    NodePropertyLimits limits;
    // The lists sit at depths 0 to 65534 and the boolean inside them at 65535, exactly the raised
    // limit. The default of 32 would refuse these bytes.
    limits.max_value_depth = 65535;
    limits.max_value_elements = 1u << 20;
    // 65535 nested one-element lists: the walk keeps its own stack.
    std::string bytes;
    // Each round adds a list tag and a count of 1. The single element is whatever comes next, so
    // the nesting needs no closing bytes.
    for (int i = 0; i < 65535; ++i) bytes += std::string("\x0a\x01\x00\x00\x00", 5);
    bytes += std::string("\x01\x01", 2);
    auto v = decode_cell_value(bytes, limits);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // Taking the value apart level by level keeps the test itself off a deep recursion.
    Value cur = std::move(*v);
    for (int i = 0; i < 65535; ++i) {
        ASSERT_EQ(cur.kind(), Value::Kind::List);
        // Moved into its own variable first, because assigning to cur replaces the list that still
        // owns this element.
        Value inner = std::move(std::get<ValueList>(cur.variant())[0]);
        cur = std::move(inner);
    }
    EXPECT_EQ(cur, Value::boolean(true));
}

NodePropertyHeader sample_header() {
    NodePropertyHeader h;
    h.object_uuid = npp::Uuid{1, 2, 3};
    h.node_count = 5;
    return h;
}

// Sets bytes and re-seals the header CRC.
std::string reseal(std::string b) {
    // The CRC covers the first 188 of the 192 bytes and fills the last four, little-endian. It has
    // to be computed after an edit, otherwise decoding would stop at the CRC and not reach the
    // reserved bytes.
    std::string crc;
    npp::put_le(crc, crc32(std::string_view(b).substr(0, 188)), 4);
    b.replace(188, 4, crc);
    return b;
}

TEST(NodePropertyHeader, DecodeChecksInOrder) {
    const std::string good = sample_header().encode();
    ASSERT_EQ(good.size(), 192u);
    ASSERT_TRUE(NodePropertyHeader::decode(good).ok());
    // Works on a copy of the good header and overwrites in place, so the length stays 192 and the
    // length check cannot be what fails.
    auto with = [&](size_t at, std::string bytes, bool seal) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return seal ? reseal(b) : b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string detail;
    };
    // Bytes 8 and 9 hold the version, 10 and 11 the header length, so BF 00 reads as 191. The case
    // at byte 170 is wrong in two ways, and its expected message shows that the CRC is compared
    // before the reserved bytes. Flags 0 is accepted, while flags 2 is refused as a reserved bit.
    const Case cases[] = {
        {"191 bytes", good.substr(0, 191), "node property header length mismatch"},
        {"193 bytes", good + "x", "node property header length mismatch"},
        {"magic", with(0, "KORVNPP2", true), "node property header magic mismatch"},
        {"version 2", with(8, std::string("\x02\x00", 2), true), "unsupported node property header version=2 len=192"},
        {"length 191", with(10, std::string("\xbf\x00", 2), true), "unsupported node property header version=1 len=191"},
        {"bad CRC and reserved bytes", with(170, "x", false), "node property header CRC mismatch"},
        {"flags 2", with(12, std::string("\x02", 1), true), "node property header reserved bytes non-zero"},
        {"reserved 132", with(132, "x", true), "node property header reserved bytes non-zero"},
        {"flags 0", with(12, std::string("\x00", 1), true), ""},
    };
    for (const Case& c : cases) {
        auto h = NodePropertyHeader::decode(c.bytes);
        if (c.detail.empty()) {
            EXPECT_TRUE(h.ok()) << c.what;
        } else {
            ASSERT_FALSE(h.ok()) << c.what;
            EXPECT_EQ(h.error().message(), "corrupted artefact at <node-property-pages>: " + c.detail) << c.what;
        }
    }
}

TEST(NodePropertyFooter, ReservedIsCheckedBeforeTheCrc) {
    NodePropertyFooter f;
    // 272 is 192 + 80, a header and a footer with nothing between them.
    f.object_length = 272;
    const std::string good = f.encode();
    ASSERT_EQ(good.size(), 80u);
    auto back = NodePropertyFooter::decode(good);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->object_length, 272u);
    std::string reserved = good;
    reserved[73] = 1;  // also breaks the CRC
    EXPECT_EQ(NodePropertyFooter::decode(reserved).error().message(),
              "corrupted artefact at <node-property-pages>: node property footer reserved bytes non-zero");
    std::string crc = good;
    // Flips one bit outside the reserved bytes, so that check passes and the CRC is what fails.
    crc[50] ^= 1;
    EXPECT_EQ(NodePropertyFooter::decode(crc).error().message(),
              "corrupted artefact at <node-property-pages>: node property footer CRC mismatch");
    // Dropping the first byte both shortens the footer to 79 bytes and shifts its magic; one
    // message covers the two.
    EXPECT_EQ(NodePropertyFooter::decode(good.substr(1)).error().message(),
              "corrupted artefact at <node-property-pages>: node property footer magic/length mismatch");
}

TEST(NodePropertyPageIndexEntry, FlagsDecode) {
    NodePropertyPageIndexEntry e;
    e.row_count = 3;
    e.compression = 1;
    e.stored_length = 9;
    std::string b;
    e.encode(b);
    ASSERT_EQ(b.size(), 100u);
    auto back = property_pages::page_index_flags(b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->row_count, 3u);
    EXPECT_EQ(back->stored_length, 9u);
    // The first pair spells out its type so that the element type of the list can be deduced. Each
    // round damages a fresh copy, so either byte must be refused by itself.
    for (auto [at, byte] : {std::pair<size_t, char>{84, 2}, {86, 1}}) {
        std::string bad = b;
        bad[at] = byte;
        EXPECT_EQ(property_pages::page_index_flags(bad).error().message(),
                  "corrupted artefact at <node-property-pages>: node property page-index flags invalid");
    }
}

}  // namespace
}  // namespace korvel::testing
