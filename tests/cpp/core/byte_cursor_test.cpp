/*
 * Pins down the byte order of the little-endian helpers and the bounds checks of the cursor that
 * reads such bytes. The first test fixes exact byte images, then round-trips widths 0 to 8. The
 * second takes one cursor through good and failed reads to show that the position moves only on
 * success, then repeats the failures with lengths near the integer limits.
 */
#include "core/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/little_endian.h"

namespace korvel {
namespace {

// The stored formats are little-endian whatever the host: the byte images are fixed here.
TEST(LittleEndian, FieldsHaveFixedByteImagesAndRoundTrip) {
    // The values are picked so that the buffer's bytes count up from 0x01 to 0x11; the loads below
    // use the running offsets 0, 2, 6 and 14.
    std::string out;
    le::append_u16(out, 0x0201);
    le::append_u32(out, 0x06050403);
    le::append_u64(out, 0x0e0d0c0b0a090807ull);
    le::append_n(out, 0x11100f, 3);
    EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 17));
    EXPECT_EQ(le::load_u16(out.data()), 0x0201);
    EXPECT_EQ(le::load_u32(out.data() + 2), 0x06050403u);
    EXPECT_EQ(le::load_u64(out.data() + 6), 0x0e0d0c0b0a090807ull);
    EXPECT_EQ(le::load_n(out.data() + 14, 3), 0x11100fu);
    for (unsigned width = 0; width <= 8; ++width) {
        std::string b;
        le::append_n(b, 0xfedcba9876543210ull, width);
        ASSERT_EQ(b.size(), width);
        // Shifting a 64-bit value by 64 is undefined, so width 8 takes the all-ones mask directly.
        // Width 2 gives 0xffff and expects 0x3210.
        const uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
        EXPECT_EQ(le::load_n(b.data(), width), 0xfedcba9876543210ull & mask) << width;
    }
    char at[8];
    le::store_u32(at, 0xdeadbeef);
    EXPECT_EQ(std::string(at, 4), "\xef\xbe\xad\xde");
    le::store_u64(at, 1);
    EXPECT_EQ(le::load_u64(at), 1u);
}

// A read past the end fails without moving, whatever length the bytes claim.
TEST(ByteCursor, ReadsPastTheEndFailAndLeaveThePositionAlone) {
    const std::string bytes("\x01\x02\x03\x04\x05\x06\x07", 7);
    ByteCursor c(bytes);
    EXPECT_EQ(c.u8(), 1);
    EXPECT_EQ(c.u16(), 0x0302);
    // Three bytes are consumed and four remain, so eight do not fit; the u32 that follows must
    // still start at offset 3.
    EXPECT_FALSE(c.u64().has_value());
    EXPECT_EQ(c.position(), 3u);
    EXPECT_EQ(c.u32(), 0x07060504u);
    EXPECT_TRUE(c.at_end());
    EXPECT_FALSE(c.u8().has_value());
    EXPECT_EQ(c.since(1), bytes.substr(1));

    // Six bytes remain after position 1. A check written as position + n <= size would wrap to 0
    // for UINT64_MAX and accept it, so n has to be compared with what remains.
    for (uint64_t n : {uint64_t{8}, UINT64_MAX, uint64_t{SIZE_MAX}, uint64_t{1} << 63}) {
        ByteCursor d(bytes, 1);
        EXPECT_FALSE(d.has(n));
        EXPECT_FALSE(d.take(n).has_value());
        EXPECT_FALSE(d.skip(n));
        EXPECT_FALSE(d.seek(n));
        EXPECT_EQ(d.position(), 1u) << n;
    }
    ByteCursor e(bytes);
    EXPECT_EQ(e.take(7), bytes);
    EXPECT_TRUE(e.seek(2));
    EXPECT_TRUE(e.skip(5));
    EXPECT_TRUE(e.at_end());
    EXPECT_EQ(ByteCursor(bytes, 100).position(), bytes.size());  // a start past the end is the end
}

}  // namespace
}  // namespace korvel
