#include <algorithm>

#include "core/hash.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_frame.h"

namespace korvel {
namespace {

uint64_t get_le(std::string_view b, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    }
    return v;
}

std::string hex(uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), kDigits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return "0x" + s;
}

}  // namespace

StorageResult<std::vector<WalRecord>> WalFrame::decode(uint64_t seq,
                                                       std::shared_ptr<const std::string> body) {
    using namespace wal_format;
    const std::string_view all = body ? std::string_view(*body) : std::string_view();
    auto fail = [seq](std::string detail) {
        return err(StorageError::corrupted("wal#" + std::to_string(seq), std::move(detail)));
    };

    if (all.size() < kMinBodySize) {
        return fail("buffer too short (" + std::to_string(all.size()) + " bytes)");
    }
    const size_t footer_at = all.size() - kFooterSize;
    if (all.substr(footer_at, 4) != kFooterMagic) return fail("footer magic mismatch");
    // One CRC pass over everything before the footer: random damage is caught here, before
    // any structural field is trusted.
    const std::string_view framed = all.substr(0, footer_at);
    const uint32_t declared = static_cast<uint32_t>(get_le(all, footer_at + 4, 4));
    const uint32_t actual = crc32(framed);
    if (declared != actual) {
        return fail("footer crc mismatch: declared " + hex(declared) + ", actual " + hex(actual));
    }
    if (framed.substr(0, 4) != kHeaderMagic) return fail("header magic mismatch");
    const uint64_t version = get_le(framed, 4, 2);
    if (version > kVersion) {
        return fail("WAL format version " + std::to_string(version) + " is newer than supported " +
                    std::to_string(kVersion));
    }
    const uint64_t count = get_le(framed, 8, 4);

    std::vector<WalRecord> records;
    size_t pos = kHeaderSize;
    // Each record takes at least its header, so the bytes present cap the list size.
    records.reserve(static_cast<size_t>(
        std::min<uint64_t>(count, (framed.size() - pos) / kRecordHeaderSize)));
    for (uint64_t i = 0; i < count; ++i) {
        const size_t left = framed.size() - pos;
        if (left < kRecordHeaderSize) {
            return fail("truncated record at index " + std::to_string(i));
        }
        const uint64_t length = get_le(framed, pos, 4);
        const uint32_t record_crc = static_cast<uint32_t>(get_le(framed, pos + 4, 4));
        const uint64_t lsn = get_le(framed, pos + 8, 8);
        const std::string_view lsn_bytes = framed.substr(pos + 8, 8);
        pos += kRecordHeaderSize;
        const size_t payload_left = left - kRecordHeaderSize;
        if (length > payload_left) {
            return fail("payload short by " + std::to_string(length - payload_left) +
                        " bytes at record " + std::to_string(i));
        }
        const std::string_view payload = framed.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        const uint32_t computed = crc32(payload, crc32(lsn_bytes));
        if (computed != record_crc) {
            return fail("record " + std::to_string(i) + " crc mismatch: declared " +
                        hex(record_crc) + ", actual " + hex(computed));
        }
        records.push_back(WalRecord{lsn, payload, body});
    }
    if (pos != framed.size()) {
        return fail(std::to_string(framed.size() - pos) + " trailing bytes after records");
    }
    return records;
}

}  // namespace korvel
