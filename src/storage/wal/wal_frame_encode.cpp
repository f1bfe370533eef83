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

std::shared_ptr<const std::string> WalFrame::encode(const std::vector<WalRecord>& records) {
    using namespace wal_format;
    size_t size = kMinBodySize + kRecordHeaderSize * records.size();
    for (const auto& r : records) size += r.payload.size();

    std::string out;
    out.reserve(size);
    BinaryWriter w(out);
    w.raw(kHeaderMagic);
    w.u16(kVersion);
    w.u16(0);
    w.u32(static_cast<uint32_t>(records.size()));
    w.u64(records.empty() ? 0 : records.front().lsn);
    for (const auto& r : records) {
        std::string lsn_bytes;  // the record CRC covers the LSN as stored
        BinaryWriter(lsn_bytes).u64(r.lsn);
        w.u32(static_cast<uint32_t>(r.payload.size()));
        w.u32(crc32(r.payload, crc32(lsn_bytes)));
        w.raw(lsn_bytes);
        w.raw(r.payload);
    }
    uint32_t body_crc = crc32(out);
    w.raw(kFooterMagic);
    w.u32(body_crc);
    return std::make_shared<const std::string>(std::move(out));
}

}  // namespace korvel
