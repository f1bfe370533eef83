/*
 * Defines the byte layout of the version table's header, records and directory entries, and the
 * arithmetic that ties its counts to its length. Encoders zero their buffer and then store
 * little-endian fields at fixed offsets. Decoding a header checks magic, checksum and format
 * constants, then builds a reference from it and applies the same validation that references get
 * on their own. Both paths therefore share one set of rules for counts, bounds and length.
 */
#include "storage/sst/search_delta/version_table_format.h"

#include <cstring>

#include "core/hash.h"
#include "storage/sst/search_delta/version_table_bytes.h"
#include "core/little_endian.h"

namespace korvel::search_delta {

using namespace detail;

namespace {

// The CRC-32 of the header with its own four bytes (144..148) read as zero.
uint32_t header_crc(std::string_view h) {
    // The CRC is carried through three pieces, 144 + 4 + 12 = 160 bytes. Because the stored value
    // is replaced by zeros, the result is the same before and after encode writes it.
    static constexpr char kZero[4] = {0, 0, 0, 0};
    uint32_t crc = crc32(h.substr(0, 144));
    crc = crc32(std::string_view(kZero, 4), crc);
    return crc32(h.substr(148, 12), crc);
}

}  // namespace

uint64_t xxh3_nonzero(std::string_view bytes) {
    uint64_t h = xxh3_64(bytes);
    // Validation treats a zero digest as invalid, so a real hash of zero is stored as 1. Whoever
    // compares digests must apply the same mapping.
    return h == 0 ? 1 : h;
}

void encode_version_record(const SearchVersionRecord& r, char* out) {
    // Also clears bytes 41..48, which decode_page_records requires to be zero. The caller provides
    // room for kVersionRecordBytes at out.
    std::memset(out, 0, kVersionRecordBytes);
    store_node_id(out, r.node_id);
    le::store_u64(out + 16, r.lsn);
    le::store_u64(out + 24, r.payload_fingerprint);
    const bool live = r.operation == SearchVersionRecord::Operation::Live;
    // A suppress record gets the sentinel whatever ordinal it holds in memory. A live ordinal is
    // written unchanged and must differ from the sentinel, or the page decoder refuses the record.
    le::store_u64(out + 32, live ? r.payload_ordinal : kSuppressOrdinal);
    out[40] = static_cast<char>(live ? kLiveTag : kSuppressTag);
}

void encode_directory_entry(const SearchVersionDirectoryEntry& e, char* out) {
    // Leaves the reserved tail at 72..80 zero, as decode_directory demands.
    std::memset(out, 0, kVersionDirectoryEntryBytes);
    store_node_id(out, e.first_node_id);
    store_node_id(out + 16, e.last_node_id);
    le::store_u64(out + 32, e.first_record);
    le::store_u32(out + 40, e.record_count);
    le::store_u32(out + 44, e.live_count);
    le::store_u32(out + 48, e.suppress_count);
    le::store_u32(out + 52, e.page_crc32);
    le::store_u64(out + 56, e.min_lsn);
    le::store_u64(out + 64, e.max_lsn);
}

std::string SearchVersionTableHeader::encode() const {
    // The zero fill covers the gaps at 20..24, 52..56 and 148..160 that decode tests. Fields are
    // written without validation, so the caller must have set the counts, offsets and digests
    // beforehand.
    std::string h(kVersionHeaderBytes, '\0');
    char* p = h.data();
    std::memcpy(p, kVersionTableMagic.data(), 8);
    le::store_u16(p + 8, kVersionTableFormatVersion);
    le::store_u16(p + 10, static_cast<uint16_t>(kVersionHeaderBytes));
    le::store_u16(p + 12, static_cast<uint16_t>(kVersionRecordBytes));
    le::store_u16(p + 14, static_cast<uint16_t>(kVersionDirectoryEntryBytes));
    le::store_u32(p + 16, kVersionPageCapacity);
    le::store_u64(p + 24, record_count);
    le::store_u64(p + 32, live_count);
    le::store_u64(p + 40, suppress_count);
    le::store_u32(p + 48, page_count);
    le::store_u64(p + 56, kVersionHeaderBytes);
    le::store_u64(p + 64, directory_offset);
    le::store_u64(p + 72, directory_length);
    le::store_u64(p + 80, min_lsn);
    le::store_u64(p + 88, max_lsn);
    store_node_id(p + 96, first_node_id);
    store_node_id(p + 112, last_node_id);
    le::store_u64(p + 128, semantic_xxh3);
    le::store_u64(p + 136, directory_xxh3);
    // Must stay the last store: the checksum covers every other field, and a later change would
    // make decode refuse the header.
    le::store_u32(p + 144, header_crc(h));
    return h;
}

StorageResult<SearchVersionTableHeader> SearchVersionTableHeader::decode(std::string_view b) {
    // The exact length is tested first, which keeps all the fixed offsets below inside the buffer.
    if (b.size() != kVersionHeaderBytes || b.substr(0, 8) != kVersionTableMagic)
        return err(version_fault("search version table header magic/length mismatch"));
    const char* p = b.data();
    // The checksum comes first: a damaged header must not be judged by its damaged constants.
    if (le::load_u32(p + 144) != header_crc(b)) return err(version_fault("search version table header checksum mismatch"));
    // Sizes and page capacity are stored but not configurable: a table written with other values
    // is refused, since the readers compute offsets from the constants. Reserved bytes must be
    // zero.
    if (le::load_u16(p + 8) != kVersionTableFormatVersion || le::load_u16(p + 10) != kVersionHeaderBytes ||
        le::load_u16(p + 12) != kVersionRecordBytes || le::load_u16(p + 14) != kVersionDirectoryEntryBytes ||
        le::load_u32(p + 16) != kVersionPageCapacity || !all_zero(b.substr(20, 4)) ||
        !all_zero(b.substr(52, 4)) || !all_zero(b.substr(148, 12)) || le::load_u64(p + 56) != kVersionHeaderBytes)
        return err(version_fault("search version table header format is unsupported"));

    SearchVersionTableHeader h;
    h.record_count = le::load_u64(p + 24);
    h.live_count = le::load_u64(p + 32);
    h.suppress_count = le::load_u64(p + 40);
    h.page_count = le::load_u32(p + 48);
    h.directory_offset = le::load_u64(p + 64);
    h.directory_length = le::load_u64(p + 72);
    h.min_lsn = le::load_u64(p + 80);
    h.max_lsn = le::load_u64(p + 88);
    h.first_node_id = load_node_id(p + 96);
    h.last_node_id = load_node_id(p + 112);
    h.semantic_xxh3 = le::load_u64(p + 128);
    h.directory_xxh3 = le::load_u64(p + 136);

    // Offset 0 stands in because a header does not know where its table lies; the checks on
    // counts, bounds and length do not depend on it.
    const SearchVersionTableRef ref = KORVEL_TRY(SearchVersionTableRef::from_header(h, 0));
    KORVEL_TRY(ref.validate());
    if (h.directory_length > kMaxVersionDirectoryBytes || h.directory_xxh3 == 0)
        return err(version_fault("search version table header bounds are inconsistent"));
    // Records start right after the header and the directory right after the records: 100 records
    // of 48 bytes put directory_offset at 160 + 4800 = 4960.
    uint64_t record_bytes = 0, directory_at = 0;
    if (__builtin_mul_overflow(h.record_count, kVersionRecordBytes, &record_bytes))
        return err(version_fault("search version table records overflow object offsets"));
    if (__builtin_add_overflow(record_bytes, kVersionHeaderBytes, &directory_at))
        return err(version_fault("search version table directory offset overflows"));
    // With the validated length this also pins directory_length to 80p.
    if (h.directory_offset != directory_at) return err(version_fault("search version table header bounds are inconsistent"));
    return h;
}

StorageResult<SearchVersionTableRef> SearchVersionTableRef::from_header(const SearchVersionTableHeader& h,
                                                                        uint64_t offset) {
    SearchVersionTableRef r;
    // The directory ends the table, so its end relative to the table start is the table's length.
    // Other fields are copied unchecked; validate judges them.
    if (__builtin_add_overflow(h.directory_offset, h.directory_length, &r.length))
        return err(version_fault("search version table length overflows"));
    r.offset = offset;
    r.record_count = h.record_count;
    r.live_count = h.live_count;
    r.suppress_count = h.suppress_count;
    r.page_count = h.page_count;
    r.first_node_id = h.first_node_id;
    r.last_node_id = h.last_node_id;
    r.min_lsn = h.min_lsn;
    r.max_lsn = h.max_lsn;
    r.semantic_xxh3 = h.semantic_xxh3;
    return r;
}

// Returns the end of the table in the object, offset + length, once all statistics agree.
StorageResult<uint64_t> SearchVersionTableRef::validate() const {
    uint64_t counted = 0;
    // The sum is computed inside the condition, and the overflow test stands before the use of
    // counted, so a wrapped total is not compared.
    if (record_count < 1 || page_count < 1 || first_node_id > last_node_id || min_lsn < 1 || min_lsn > max_lsn ||
        semantic_xxh3 == 0 || __builtin_add_overflow(live_count, suppress_count, &counted) || counted != record_count)
        return err(version_fault("search version table reference has inconsistent statistics"));
    // Keeps the rounding addition in the page count below from wrapping.
    if (record_count > UINT64_MAX - (kVersionPageCapacity - 1)) return err(version_fault("search version page count overflows"));
    if (record_count > kMaxVersionRecords) return err(version_fault("search version table exceeds the bounded sparse directory"));
    // Division rounded up: a full page of records gives 1, and one record more gives 2.
    if (page_count != (record_count + kVersionPageCapacity - 1) / kVersionPageCapacity)
        return err(version_fault("search version table reference has inconsistent page count"));
    uint64_t record_bytes = 0, page_bytes = 0, expected = 0;
    if (__builtin_mul_overflow(record_count, kVersionRecordBytes, &record_bytes) ||
        __builtin_mul_overflow(uint64_t{page_count}, kVersionDirectoryEntryBytes, &page_bytes))
        return err(version_fault("search version record bytes overflow"));
    if (__builtin_add_overflow(kVersionHeaderBytes, record_bytes, &expected) ||
        __builtin_add_overflow(expected, page_bytes, &expected))
        return err(version_fault("search version table length overflows"));
    // The length follows fully from the counts: header, 48 bytes per record and 80 per page. A
    // reference cannot claim padding or a shortened table.
    if (length != expected) return err(version_fault("search version table reference has inconsistent byte length"));
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, length, &end)) return err(version_fault("search version table object range overflows u64"));
    return end;
}

}  // namespace korvel::search_delta
