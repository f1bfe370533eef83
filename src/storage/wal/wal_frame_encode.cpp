/*
 * Builds WAL segment bodies, either in one preallocated string or through a spool file. The header
 * goes into the buffer on construction, each record is framed by begin_record, the caller's write
 * and end_record, and the finish step appends the footer. When spooling, end_record hands the
 * buffer to spill once it reaches a piece, and the checksums, write offset and first failure are
 * carried in Spool until finish_body reports the outcome. Count and payload size must be right up
 * front, since the header is not rewritten.
 */
#include <algorithm>
#include <optional>

#include "core/binary_codec.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "core/xxh3_stream.h"
#include "storage/spool/spool_dir.h"
#include "storage/store/fs_util.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

WalRecord WalRecord::owned(uint64_t lsn, std::string payload) {
    auto owner = std::make_shared<const std::string>(std::move(payload));
    // The view points into the string owned by the shared pointer; moving that pointer afterwards
    // leaves the string where it is, so the view stays valid even for short payloads.
    std::string_view view(*owner);
    return WalRecord{lsn, view, std::move(owner)};
}

StorageResult<void> WalFrame::check_limits(uint64_t seq, uint64_t record_count,
                                           uint64_t largest_payload) {
    // Both fields are 32 bits wide, so 4294967295 itself still passes.
    constexpr uint64_t kMax = UINT32_MAX;
    if (record_count > kMax) {
        return err(StorageError::invariant("wal segment " + std::to_string(seq) + " holds " +
                                           std::to_string(record_count) +
                                           " records; a segment frames at most 4294967295"));
    }
    if (largest_payload > kMax) {
        return err(StorageError::invariant(
            "wal segment " + std::to_string(seq) + " has a record payload of " +
            std::to_string(largest_payload) + " bytes; a record frames at most 4294967295"));
    }
    return {};
}

StorageResult<void> WalFrame::check_limits(uint64_t seq, const std::vector<WalRecord>& records) {
    uint64_t largest = 0;
    for (const auto& r : records) largest = std::max<uint64_t>(largest, r.payload.size());
    return check_limits(seq, records.size(), largest);
}

// Where a spooled body goes, and what is known of the bytes already there.
struct WalFrameBuilder::Spool {
    spool::SpoolFile file;
    uint64_t expected = 0;  // the body's length as the header promises it
    // Doubles as the file offset of the next piece, and counts dropped pieces too.
    uint64_t written = 0;
    uint32_t body_crc = 0;
    // Covers the whole body with its footer, unlike body_crc, which stops before it.
    Xxh3Stream xxh3;
    std::optional<IoError> failure;  // the first failed write; later pieces are dropped
};

namespace {
// The piece a spooled body is written in: large enough that the writes cost little, small
// enough that the checksums read it back from the cache.
constexpr size_t kSpoolPiece = size_t{1} << 20;

// Two records with 10 payload bytes in total take 28 + 2 * 16 + 10 = 70 bytes. The count is
// widened first so that the product is computed in 64 bits.
uint64_t body_bytes(uint32_t count, uint64_t payload_bytes) {
    return wal_format::kMinBodySize + wal_format::kRecordHeaderSize * uint64_t{count} + payload_bytes;
}
}  // namespace

WalFrameBuilder::WalFrameBuilder(WalFrameBuilder&&) noexcept = default;
WalFrameBuilder& WalFrameBuilder::operator=(WalFrameBuilder&&) noexcept = default;
WalFrameBuilder::~WalFrameBuilder() = default;

WalFrameBuilder::WalFrameBuilder(uint32_t count, uint64_t first_lsn, size_t payload_bytes) {
    out_.reserve(body_bytes(count, payload_bytes));
    header(count, first_lsn);
}

WalFrameBuilder::WalFrameBuilder(uint32_t count, uint64_t first_lsn, std::unique_ptr<Spool> spool)
    : spool_(std::move(spool)) {
    // The extra quarter lets the record that crosses the piece size fit without a reallocation, as
    // long as it overshoots by no more than 256 KiB.
    out_.reserve(kSpoolPiece + kSpoolPiece / 4);
    header(count, first_lsn);
}

StorageResult<WalFrameBuilder> WalFrameBuilder::for_body(uint32_t count, uint64_t first_lsn,
                                                         uint64_t payload_bytes,
                                                         uint64_t spool_above) {
    const uint64_t expected = body_bytes(count, payload_bytes);
    // A body of exactly spool_above bytes still stays in memory.
    if (expected <= spool_above) return WalFrameBuilder(count, first_lsn, payload_bytes);
    auto spool = std::make_unique<Spool>();
    spool->file = KORVEL_TRY(spool::create_spool_file(spool::spool_dir()));
    spool->expected = expected;
    return WalFrameBuilder(count, first_lsn, std::move(spool));
}

void WalFrameBuilder::header(uint32_t count, uint64_t first_lsn) {
    using namespace wal_format;
    BinaryWriter w(out_);
    w.raw(kHeaderMagic);
    w.u16(kVersion);
    w.u16(0);
    w.u32(count);
    w.u64(first_lsn);
}

size_t WalFrameBuilder::begin_record(uint64_t lsn, size_t size) {
    BinaryWriter w(out_);
    w.u32(static_cast<uint32_t>(size));
    w.u32(0);  // the record CRC, set once the payload is in place
    // Marks where the LSN starts, just past the CRC slot. For the first record the header ends at
    // 20, the length sits at 20, the CRC at 24, and this is 28. It is an offset, not a pointer,
    // because appending the payload may reallocate the buffer.
    const size_t at = out_.size();
    w.u64(lsn);
    return at;
}

void WalFrameBuilder::end_record(size_t at) {
    // The record CRC covers the LSN as stored, then the payload: one contiguous run.
    le::store_u32(out_.data() + at - 4, crc32(std::string_view(out_).substr(at)));
    // Only whole records leave the buffer, so the CRC above always finds its record in it.
    if (spool_ && out_.size() >= kSpoolPiece) spill(true);
}

void WalFrameBuilder::spill(bool body_crc) {
    Spool& s = *spool_;
    // Seeding with the previous value continues one CRC across pieces, so it equals a single pass
    // over the body.
    if (body_crc) s.body_crc = crc32(out_, s.body_crc);
    s.xxh3.update(out_);
    // After a failed write nothing more is written, while the counters keep advancing; finish_body
    // then returns the original I/O error.
    if (!s.failure) {
        if (int e = fs::pwrite_all(s.file.get(), s.written, out_)) {
            s.failure = IoError::from_errno(e, "cannot write the spooled WAL segment body");
        }
    }
    s.written += out_.size();
    out_.clear();
    // A record far larger than a piece leaves a buffer as large; give it back.
    if (out_.capacity() > 4 * kSpoolPiece) {
        // Clearing keeps the capacity; swapping with an empty temporary frees it.
        std::string().swap(out_);
        out_.reserve(kSpoolPiece + kSpoolPiece / 4);
    }
}

std::shared_ptr<const std::string> WalFrameBuilder::finish() && {
    // Taken before the footer is appended, because the decoder checks it against the bytes ahead
    // of the footer.
    const uint32_t body_crc = crc32(out_);
    BinaryWriter w(out_);
    w.raw(wal_format::kFooterMagic);
    w.u32(body_crc);
    return std::make_shared<const std::string>(std::move(out_));
}

StorageResult<SegmentBody> WalFrameBuilder::finish_body() && {
    if (!spool_) return SegmentBody::in_memory(std::move(*this).finish());
    // Flushes the records, or the bare header, still in the buffer so that body_crc is final
    // before it goes into the footer.
    spill(true);
    Spool& s = *spool_;
    BinaryWriter w(out_);
    w.raw(wal_format::kFooterMagic);
    w.u32(s.body_crc);
    spill(false);
    if (s.failure) return err(std::move(*s.failure));
    // Catches a caller whose record count or payload total differed from what it announced, for
    // instance one that added too few records.
    if (s.written != s.expected) {
        return err(StorageError::invariant("spooled WAL segment body holds " + std::to_string(s.written) +
                                           " bytes; its header promised " + std::to_string(s.expected)));
    }
    return SegmentBody::spooled(std::move(s.file), s.written, s.xxh3.digest());
}

std::shared_ptr<const std::string> WalFrame::encode(const std::vector<WalRecord>& records) {
    size_t payload_bytes = 0;
    for (const auto& r : records) payload_bytes += r.payload.size();
    // The cast would cut a larger count short, so check_limits has to pass before this is called.
    // An empty list gets a first LSN of 0.
    WalFrameBuilder frame(static_cast<uint32_t>(records.size()),
                          records.empty() ? 0 : records.front().lsn, payload_bytes);
    for (const auto& r : records) {
        frame.add(r.lsn, r.payload.size(), [&](std::string& out) { out.append(r.payload); });
    }
    return std::move(frame).finish();
}

}  // namespace korvel
