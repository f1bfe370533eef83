/*
 * Checks the binary writer and reader against each other, the reader's error texts, and the UTF-8
 * check. One test writes a run of fields into a string and reads them back in the same order.
 * Another feeds short or malformed input to one reader call per case and compares the message.
 */
#include "core/binary_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace korvel {
namespace {

TEST(BinaryCodecTest, FieldsRoundTripLittleEndian) {
    std::string out;
    BinaryWriter w(out);
    w.u8(7);
    w.u32(0x01020304);
    w.u64(0x1122334455667788ULL);
    w.variant(1);
    w.option_tag(true);
    w.bytes("héllo");
    // Written as a plain byte string and read back below with uuid16(), which works because both
    // use a length prefix, here 16.
    w.bytes(std::string(16, '\x5a'));
    // The u8 fills byte 0, so the u32 occupies bytes 1 to 4 and the u64 bytes 5 to 12, with the
    // lowest byte first.
    EXPECT_EQ(out.substr(1, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(out.substr(5, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));

    // Reads must follow the order of the writes: the numbers sit back to back with no tag to tell
    // a u32 from the start of a u64.
    BinaryReader r(out);
    EXPECT_EQ(*r.u8(), 7);
    EXPECT_EQ(*r.u32(), 0x01020304u);
    EXPECT_EQ(*r.u64(), 0x1122334455667788ULL);
    EXPECT_EQ(*r.variant(2), 1u);
    EXPECT_TRUE(*r.option_tag());
    EXPECT_EQ(*r.text(), "héllo");
    auto id = r.uuid16();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ((*id)[15], 0x5a);
    // Zero left over shows that the reads consumed exactly what the writes produced.
    EXPECT_EQ(r.remaining(), 0u);
}

// Writes the length apart from the body so that the two can disagree, as with a declared 16
// followed by 3 bytes.
std::string with_u64_len(uint64_t n, std::string body) {
    std::string out;
    BinaryWriter(out).u64(n);
    return out + body;
}

TEST(BinaryCodecTest, FailuresCarryTheSerializerTexts) {
    struct Case {
        const char* name;
        std::string input;
        int field;  // 0 u64, 1 variant(2), 2 option tag, 3 text, 4 uuid16, 5 bytes
        std::string message;
    };
    // Inputs holding NUL bytes are built with an explicit size, because a string made from the
    // bare literal would stop at the first NUL.
    const Case cases[] = {
        {"short u64", std::string(7, '\0'), 0, "unexpected end of input"},
        {"variant out of range", std::string("\x02\0\0\0", 4), 1,
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"option tag 2", std::string("\x02", 1), 2,
         "invalid value: integer `2`, expected option tag 0 or 1"},
        {"text not utf8", with_u64_len(2, "\xc3\x28"), 3,
         "invalid value: byte array, expected a valid UTF-8 string"},
        {"uuid of 15 bytes", with_u64_len(15, std::string(15, 'a')), 4,
         "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
        {"uuid cut off", with_u64_len(16, std::string(3, 'a')), 4, "unexpected end of input"},
        // A huge declared length fails as an early end, without reserving memory.
        {"huge byte string", with_u64_len(~0ULL, "abc"), 5, "unexpected end of input"},
    };
    for (const auto& c : cases) {
        BinaryReader r(c.input);
        std::string got;
        switch (c.field) {
            case 0: got = r.u64().error().message; break;
            case 1: got = r.variant(2).error().message; break;
            case 2: got = r.option_tag().error().message; break;
            case 3: got = r.text().error().message; break;
            case 4: got = r.uuid16().error().message; break;
            default: got = r.bytes().error().message; break;
        }
        EXPECT_EQ(got, c.message) << c.name;
    }
}

TEST(BinaryCodecTest, Utf8Validation) {
    struct Case {
        std::string s;
        bool ok;
    };
    // The refused sequences are, in order, an overlong form of the slash, the surrogate U+D800,
    // U+110000 just past the last code point, a three-byte sequence missing its end, and a lone
    // continuation byte.
    const Case cases[] = {
        {"", true},           {"ascii", true},        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},  {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false}, {"\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.s), c.ok) << c.s;
}

}  // namespace
}  // namespace korvel
