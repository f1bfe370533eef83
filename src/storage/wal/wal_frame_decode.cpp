/*
 * Checks a WAL segment body from the outside in and splits it into records. The footer is located
 * from the end and its CRC verified first, then the header is read, then the records are walked in
 * order, each with a bounds check and its own CRC. Any failure ends the decode with a Corrupted
 * error naming the segment, so a caller gets all the records or none.
 */
#include <algorithm>

#include "core/binary_codec.h"
#include "core/hash.h"
#include "core/hex.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_frame.h"

namespace korvel {
namespace {

std::string hex_text(uint64_t v) { return "0x" + hex::minimal(v); }

struct RecordHeader {
    uint32_t length = 0;
    uint32_t crc = 0;
    std::string_view lsn_bytes;  // the record CRC covers them
    uint64_t lsn = 0;
};

CodecResult<RecordHeader> read_record_header(BinaryReader& r) {
    RecordHeader h;
    h.length = KORVEL_TRY(r.u32());
    h.crc = KORVEL_TRY(r.u32());
    // The raw eight bytes are kept beside the decoded number because the record CRC runs over the
    // stored form.
    h.lsn_bytes = KORVEL_TRY(r.raw(8));
    h.lsn = KORVEL_TRY(BinaryReader(h.lsn_bytes).u64());
    return h;
}

}  // namespace

StorageResult<std::vector<WalRecord>> WalFrame::decode(uint64_t seq,
                                                       std::shared_ptr<const std::string> body) {
    using namespace wal_format;
    // A null body is treated as an empty one and fails the size check below.
    const std::string_view all = body ? std::string_view(*body) : std::string_view();
    auto fail = [seq](std::string detail) {
        return err(StorageError::corrupted("wal#" + std::to_string(seq), std::move(detail)));
    };

    auto too_short = [&] { return fail("buffer too short (" + std::to_string(all.size()) + " bytes)"); };
    if (all.size() < kMinBodySize) return too_short();
    // The minimum size covers header and footer, so this can't wrap.
    const size_t footer_at = all.size() - kFooterSize;
    BinaryReader footer(all.substr(footer_at));
    auto footer_magic = footer.raw(kFooterMagic.size());
    auto declared = footer.u32();
    if (!footer_magic || !declared) return too_short();
    if (*footer_magic != kFooterMagic) return fail("footer magic mismatch");
    // One CRC pass over everything before the footer: random damage is caught here, before
    // any structural field is trusted.
    const std::string_view framed = all.substr(0, footer_at);
    const uint32_t actual = crc32(framed);
    if (*declared != actual) {
        return fail("footer crc mismatch: declared " + hex_text(*declared) + ", actual " + hex_text(actual));
    }
    BinaryReader in(framed);
    auto header_magic = in.raw(kHeaderMagic.size());
    auto version = in.u16();
    auto reserved = in.u16();
    auto count = in.u32();
    auto first_lsn = in.u64();
    if (!header_magic || !version || !reserved || !count || !first_lsn) return too_short();
    if (*header_magic != kHeaderMagic) return fail("header magic mismatch");
    if (*version > kVersion) {
        return fail("WAL format version " + std::to_string(*version) + " is newer than supported " +
                    std::to_string(kVersion));
    }

    std::vector<WalRecord> records;
    // Each record takes at least its header, so the bytes present cap the list size.
    records.reserve(static_cast<size_t>(
        std::min<uint64_t>(*count, in.remaining() / kRecordHeaderSize)));
    // The declared count drives the loop, but the bytes bound it: with a count of 5 and 40 bytes
    // left, room is reserved for 2 records, and the walk fails when a header no longer fits.
    for (uint64_t i = 0; i < *count; ++i) {
        auto header = read_record_header(in);
        if (!header) return fail("truncated record at index " + std::to_string(i));
        // Must come before the payload is taken: it makes the unchecked dereference below valid
        // and keeps the subtraction in the message positive.
        if (header->length > in.remaining()) {
            return fail("payload short by " + std::to_string(header->length - in.remaining()) +
                        " bytes at record " + std::to_string(i));
        }
        const std::string_view payload = *in.raw(header->length);
        // The CRC of the LSN bytes seeds that of the payload, which gives the same value as one
        // pass over both, as the encoder computes it.
        const uint32_t computed = crc32(payload, crc32(header->lsn_bytes));
        if (computed != header->crc) {
            return fail("record " + std::to_string(i) + " crc mismatch: declared " +
                        hex_text(header->crc) + ", actual " + hex_text(computed));
        }
        // Each record holds a reference to the body, so its payload view outlives the caller's own
        // pointer.
        records.push_back(WalRecord{header->lsn, payload, body});
    }
    // A count lower than the records present would otherwise drop the rest silently.
    if (in.remaining() != 0) {
        return fail(std::to_string(in.remaining()) + " trailing bytes after records");
    }
    return records;
}

}  // namespace korvel
