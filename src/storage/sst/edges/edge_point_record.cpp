/*
 * Frames an LSN, a tombstone flag and a payload as a 21-byte header followed by the payload, and
 * reads such a record back after checking it; both directions share one checksum routine, so they
 * cover the same bytes.
 */
#include "storage/sst/edges/edge_point_record.h"

#include "core/hash.h"
#include "storage/sst/edges/edge_format.h"

namespace korvel::edge_point {

uint32_t record_checksum(std::string_view fields13, std::string_view payload) {
    // The CRC of the fields seeds the CRC of the payload, which gives the value of one pass over
    // both without joining them in memory.
    return crc32(payload, crc32(fields13));
}

std::string encode_record(uint64_t lsn, bool tombstone, std::string_view payload) {
    std::string r;
    encode_record_into(r, lsn, tombstone, payload);
    return r;
}

void encode_record_into(std::string& r, uint64_t lsn, bool tombstone, std::string_view payload) {
    r.clear();
    r.reserve(kRecordHeaderLen + payload.size());
    r.append(kRecordMagic);
    le::append_n(r, lsn, 8);
    r.push_back(tombstone ? '\1' : '\0');
    le::append_n(r, payload.size(), 4);
    // The 17 bytes so far are the magic and the covered fields: 8 of LSN, 1 of flag, 4 of length.
    le::append_n(r, record_checksum(std::string_view(r).substr(4, 13), payload), 4);
    r.append(payload);
}

StorageResult<EdgePointRecord> decode_record(const std::string& label, std::string_view b) {
    auto bad = [&](std::string m) { return err(StorageError::corrupted(label, std::move(m))); };
    if (b.size() < kRecordHeaderLen) return bad("edge point record truncated (" + std::to_string(b.size()) + " bytes)");
    if (b.substr(0, 4) != kRecordMagic) return bad("edge point record magic mismatch");
    const uint64_t payload_len = le::load_n(b.data() + 13, 4);
    // Equality rejects trailing bytes as well as a cut payload: a 30-byte record must declare 9.
    if (b.size() != kRecordHeaderLen + payload_len)
        return bad("edge point record length " + std::to_string(b.size()) + " != " +
                   std::to_string(kRecordHeaderLen + payload_len));
    const uint8_t flags = static_cast<uint8_t>(b[12]);
    if (flags > 1) return bad("edge point record has unknown flags " + std::to_string(flags));
    EdgePointRecord r;
    // Nothing is copied, so the record bytes must outlive the result.
    r.payload = b.substr(kRecordHeaderLen);
    if (record_checksum(b.substr(4, 13), r.payload) != le::load_n(b.data() + 17, 4))
        return bad("edge point record checksum mismatch");
    r.lsn = le::load_n(b.data() + 4, 8);
    r.tombstone = flags == 1;
    return r;
}

}  // namespace korvel::edge_point
