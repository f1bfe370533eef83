#include <algorithm>

#include "core/binary_codec.h"
#include "core/hash.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

WalRecord WalRecord::owned(uint64_t lsn, std::string payload) {
    auto owner = std::make_shared<const std::string>(std::move(payload));
    std::string_view view(*owner);
    return WalRecord{lsn, view, std::move(owner)};
}

StorageResult<void> WalFrame::check_limits(uint64_t seq, uint64_t record_count,
                                           uint64_t largest_payload) {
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

WalFrameBuilder::WalFrameBuilder(uint32_t count, uint64_t first_lsn, size_t payload_bytes) {
    using namespace wal_format;
    out_.reserve(kMinBodySize + kRecordHeaderSize * size_t{count} + payload_bytes);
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
    const size_t at = out_.size();
    w.u64(lsn);
    return at;
}

void WalFrameBuilder::end_record(size_t at) {
    // The record CRC covers the LSN as stored, then the payload: one contiguous run.
    std::string crc_bytes;
    BinaryWriter(crc_bytes).u32(crc32(std::string_view(out_).substr(at)));
    out_.replace(at - 4, 4, crc_bytes);
}

std::shared_ptr<const std::string> WalFrameBuilder::finish() && {
    const uint32_t body_crc = crc32(out_);
    BinaryWriter w(out_);
    w.raw(wal_format::kFooterMagic);
    w.u32(body_crc);
    return std::make_shared<const std::string>(std::move(out_));
}

std::shared_ptr<const std::string> WalFrame::encode(const std::vector<WalRecord>& records) {
    size_t payload_bytes = 0;
    for (const auto& r : records) payload_bytes += r.payload.size();
    WalFrameBuilder frame(static_cast<uint32_t>(records.size()),
                          records.empty() ? 0 : records.front().lsn, payload_bytes);
    for (const auto& r : records) {
        frame.add(r.lsn, r.payload.size(), [&](std::string& out) { out.append(r.payload); });
    }
    return std::move(frame).finish();
}

}  // namespace korvel
