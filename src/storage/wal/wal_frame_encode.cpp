#include <algorithm>

#include "storage/wal/wal_format.h"
#include "storage/wal/wal_frame.h"

#include "core/hash.h"

namespace korvel {
namespace {

void put_u16(std::string& out, uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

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
    out.append(kHeaderMagic);
    put_u16(out, kVersion);
    put_u16(out, 0);
    put_u32(out, static_cast<uint32_t>(records.size()));
    put_u64(out, records.empty() ? 0 : records.front().lsn);
    for (const auto& r : records) {
        put_u32(out, static_cast<uint32_t>(r.payload.size()));
        size_t lsn_at = out.size() + 4;
        put_u32(out, 0);  // CRC patched below, once the lsn bytes are in place
        put_u64(out, r.lsn);
        uint32_t crc = crc32(r.payload, crc32(std::string_view(out).substr(lsn_at, 8)));
        for (int i = 0; i < 4; ++i) out[lsn_at - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
        out.append(r.payload);
    }
    uint32_t body_crc = crc32(out);
    out.append(kFooterMagic);
    put_u32(out, body_crc);
    return std::make_shared<const std::string>(std::move(out));
}

}  // namespace korvel
