/*
 * Pins the byte layout that WalFrame::encode produces and the exact text with which decode refuses
 * a damaged body. The fault tests encode three_records(), 87 bytes long, change it and read the
 * outcome through detail_of. The footer is checked before anything inside the body, so a change
 * meant to reach a later check must be followed by reseal. The last test covers check_limits,
 * which works on plain numbers and so needs no huge batch.
 */
#include "storage/wal/wal_frame.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/hash.h"

namespace korvel {
namespace {

using Body = std::shared_ptr<const std::string>;

// Turns pairs of hex digits into bytes: "5158" becomes 0x51 0x58, the letters QX. The loop bound
// drops an odd last digit, and std::stoi throws on a pair such as "zz".
std::string from_hex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Overwrites `width` bytes from `at`, lowest byte of v first, and drops the higher bytes of v. The
// string never grows, so at + width must not pass its end.
void set_le(std::string& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Recomputes the footer CRC so that a structural fault gets past the body check.
void reseal(std::string& b) { set_le(b, b.size() - 4, crc32(std::string_view(b).substr(0, b.size() - 8)), 4); }

// The empty middle payload covers a record that is only its 16-byte prefix. LSNs start at 7, so a
// record index in an error text cannot be mistaken for an LSN.
std::vector<WalRecord> three_records() {
    return {WalRecord::owned(7, "alpha"), WalRecord::owned(8, ""), WalRecord::owned(9, "gamma!")};
}

// Reduces a decode result to one string to compare. The forms in angle brackets keep success and
// foreign errors apart from a real detail text, and the path must name the seq that was given to
// decode.
std::string detail_of(const StorageResult<std::vector<WalRecord>>& r, uint64_t seq) {
    if (r.ok()) return "<ok>";
    auto* c = r.error().get_if<storage_error::Corrupted>();
    if (!c) return "<not corrupted: " + r.error().message() + ">";
    EXPECT_EQ(c->path, "wal#" + std::to_string(seq));
    return c->detail;
}

TEST(WalFrame, EmptyBodyIsExactly28Bytes) {
    Body body = WalFrame::encode({});
    // Magic, version 1, two reserved bytes, a zero count and a zero first LSN fill 20 bytes; the
    // footer adds its own magic and the CRC of those 20 bytes.
    EXPECT_EQ(*body, from_hex("5158574c010000000000000000000000000000005158454c77db51fb"));
    auto decoded = WalFrame::decode(1, body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded->empty());
}

TEST(WalFrame, LayoutAndRoundTrip) {
    auto records = three_records();
    Body body = WalFrame::encode(records);
    // Header and footer take 28 bytes, the length, CRC and LSN of each record take 16, and the
    // payloads add 11, which makes 87.
    ASSERT_EQ(body->size(), 28u + 16u * 3 + 5 + 0 + 6);
    std::string_view b(*body);
    EXPECT_EQ(b.substr(0, 4), "QXWL");
    // The explicit length keeps the zero bytes, which would otherwise end the literal after the
    // first byte.
    EXPECT_EQ(b.substr(12, 8), std::string("\x07\0\0\0\0\0\0\0", 8));  // first LSN
    EXPECT_EQ(b.substr(8, 4), std::string("\x03\0\0\0", 4));           // count
    // The empty record (second, LSN 8) carries the CRC of its LSN bytes alone.
    EXPECT_EQ(b.substr(20 + 16 + 5 + 4, 4), std::string("\xdc\xc4\xc7\xb6", 4));
    EXPECT_EQ(b.substr(b.size() - 8, 4), "QXEL");

    auto decoded = WalFrame::decode(3, body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_EQ(decoded->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*decoded)[i].lsn, records[i].lsn);
        EXPECT_EQ((*decoded)[i].payload, records[i].payload);
        // Payloads are views into the body, not copies.
        EXPECT_EQ((*decoded)[i].owner, body);
        EXPECT_GE((*decoded)[i].payload.data(), body->data());
        EXPECT_LE((*decoded)[i].payload.data() + (*decoded)[i].payload.size(),
                  body->data() + body->size());
    }
    // Encoding is deterministic, so a descriptor hash taken earlier matches the stored bytes.
    EXPECT_EQ(*WalFrame::encode(records), *body);
}

// One change to a fresh encoding and the full text it must lead to. Offsets in `mutate` refer to
// the intact body, since no case sees the change of another.
struct FaultCase {
    const char* name;
    std::function<void(std::string&)> mutate;
    std::string detail;  // "<ok>" when the body must still decode
};

// The numbers follow from the offsets, with the footer at 79. Count 2 stops decoding at 57 and
// leaves 22 bytes. Length 9 at 57 finds 6 payload bytes, so 3 are missing. Length 0xFFFFFFFF at 20
// is held against the 43 bytes from 36 to 79, which leaves 4294967252.
TEST(WalFrame, EveryCheckInOrderWithItsText) {
    // Record layout of three_records(): header 20, records at 20 (len 5), 41 (len 0), 57 (len 6).
    const std::vector<FaultCase> cases = {
        {"27 bytes", [](std::string& b) { b.resize(27); }, "buffer too short (27 bytes)"},
        {"empty", [](std::string& b) { b.clear(); }, "buffer too short (0 bytes)"},
        {"footer magic", [](std::string& b) { b[b.size() - 6] = 'X'; }, "footer magic mismatch"},
        {"truncated tail", [](std::string& b) { b.pop_back(); },
         "footer magic mismatch"},
        {"footer crc", [](std::string& b) { set_le(b, b.size() - 4, 0x1, 4); },
         "footer crc mismatch: declared 0x1, actual 0x" +
             [] {
                 // The footer CRC covers the first 79 bytes, the body without its 8 footer bytes.
                 // This case alters only the declared value, so the actual one is still that of
                 // the intact body.
                 char buf[16];
                 snprintf(buf, sizeof buf, "%x",
                          crc32(std::string_view(*WalFrame::encode(three_records())).substr(0, 79)));
                 return std::string(buf);
             }()},
        {"header magic", [](std::string& b) { b[0] = 'Z'; reseal(b); }, "header magic mismatch"},
        {"version 2", [](std::string& b) { set_le(b, 4, 2, 2); reseal(b); },
         "WAL format version 2 is newer than supported 1"},
        {"version 65535", [](std::string& b) { set_le(b, 4, 0xFFFF, 2); reseal(b); },
         "WAL format version 65535 is newer than supported 1"},
        {"version 0", [](std::string& b) { set_le(b, 4, 0, 2); reseal(b); }, "<ok>"},
        {"reserved set", [](std::string& b) { set_le(b, 6, 0xBEEF, 2); reseal(b); }, "<ok>"},
        {"first lsn disagrees", [](std::string& b) { set_le(b, 12, 999, 8); reseal(b); }, "<ok>"},
        {"count one more", [](std::string& b) { set_le(b, 8, 4, 4); reseal(b); },
         "truncated record at index 3"},
        {"absurd count", [](std::string& b) { set_le(b, 8, 0xFFFFFFFF, 4); reseal(b); },
         "truncated record at index 3"},
        {"count one less", [](std::string& b) { set_le(b, 8, 2, 4); reseal(b); },
         "22 trailing bytes after records"},
        {"last length over by 3", [](std::string& b) { set_le(b, 57, 9, 4); reseal(b); },
         "payload short by 3 bytes at record 2"},
        {"huge length", [](std::string& b) { set_le(b, 20, 0xFFFFFFFF, 4); reseal(b); },
         "payload short by 4294967252 bytes at record 0"},
        {"record crc", [](std::string& b) { set_le(b, 45, 0xABC, 4); reseal(b); },
         "record 1 crc mismatch: declared 0xabc, actual 0xb6c7c4dc"},
        {"payload byte", [](std::string& b) { b[36] ^= 0x20; reseal(b); },
         "record 0 crc mismatch: declared 0x64c58ead, actual 0xa504a1a9"},
    };
    for (const auto& c : cases) {
        std::string bytes = *WalFrame::encode(three_records());
        c.mutate(bytes);
        auto body = std::make_shared<const std::string>(bytes);
        EXPECT_EQ(detail_of(WalFrame::decode(5, body), 5), c.detail) << c.name;
    }
}

// Without reseal, a flip hits the footer magic, the declared CRC or the bytes under the CRC. The
// header and record checks are therefore never reached.
TEST(WalFrame, AnyFlippedByteFailsAtTheFooter) {
    const std::string good = *WalFrame::encode(three_records());
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bytes = good;
        bytes[i] ^= 0x01;
        std::string detail =
            detail_of(WalFrame::decode(42, std::make_shared<const std::string>(bytes)), 42);
        // Bytes 79 to 82 of the 87. The magic is compared before the CRC, so only these give the
        // other text; the four bytes after them change the declared CRC.
        bool in_magic = i >= good.size() - 8 && i < good.size() - 4;
        if (in_magic) {
            EXPECT_EQ(detail, "footer magic mismatch") << i;
        } else {
            // rfind with position 0 is a prefix test, as the two CRC values differ with each
            // flipped byte.
            EXPECT_EQ(detail.rfind("footer crc mismatch: declared 0x", 0), 0u) << i << detail;
        }
    }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Count and payload length are 4-byte fields, so 4294967296 would be stored as 0. The arguments
// are the segment seq, the record count and a payload size.
TEST(WalFrame, BatchesBeyondThe32BitFieldsAreRefusedNotTruncated) {
    // Both limits are inclusive: the largest 32-bit value still fits.
    EXPECT_TRUE(WalFrame::check_limits(7, 4294967295ull, 4294967295ull).ok());
    auto many = WalFrame::check_limits(7, 4294967296ull, 0);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message(),
              "invariant violation: wal segment 7 holds 4294967296 records; a segment frames at "
              "most 4294967295");
    auto big = WalFrame::check_limits(7, 1, 4294967296ull);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(),
              "invariant violation: wal segment 7 has a record payload of 4294967296 bytes; a "
              "record frames at most 4294967295");
}

}  // namespace
}  // namespace korvel
