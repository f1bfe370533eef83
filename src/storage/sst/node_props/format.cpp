/*
 * Turns the fixed-size records of a node property pages object into bytes and back. Encoders
 * append fields in stored order while decoders read them at literal offsets, so a moved or resized
 * field must change on both sides and in the npp length constants. A writer encodes the header
 * first, hands those exact bytes to the footer's binding, then encodes the footer, because the
 * footer stores the header's CRC and a digest over its bytes. The decoders check framing and
 * return counts, offsets and lengths as stored, so a caller must still range-check them before
 * using them to address data.
 */
#include "storage/sst/node_props/format.h"

#include <cstring>

#include "core/hash.h"

namespace korvel {

namespace node_property_pages {
StorageError corrupt(std::string detail) {
    return StorageError::corrupted(std::string(npp::kLabel), std::move(detail));
}
}  // namespace node_property_pages

namespace npp {

// Copies 16 bytes with no bounds check: `b` must hold at least at + 16 bytes.
NodeId get_node_id(std::string_view b, size_t at) {
    NodeId id;
    std::memcpy(id.bytes.data(), b.data() + at, 16);
    return id;
}


}  // namespace npp

using node_property_pages::corrupt;
using npp::get_le;
using npp::put_le;

namespace {
// Borrows the array's bytes, so the Uuid must outlive the view.
std::string_view uuid_view(const npp::Uuid& u) {
    return {reinterpret_cast<const char*>(u.data()), u.size()};
}
npp::Uuid get_uuid(std::string_view b, size_t at) {
    npp::Uuid u;
    std::memcpy(u.data(), b.data() + at, 16);
    return u;
}
// Tests the half-open range [from, to); the caller has already made sure that `b` reaches `to`.
bool all_zero(std::string_view b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}
}  // namespace

// The append order is the layout. Magic (8), version (2), length (2) and flags (4) put the UUID at
// offset 16 and node_count at 32, which are the offsets decode uses.
std::string NodePropertyHeader::encode() const {
    std::string out;
    out.reserve(npp::kHeaderLen);
    out.append(npp::kHeaderMagic);
    put_le(out, npp::kVersion, 2);
    put_le(out, npp::kHeaderLen, 2);
    put_le(out, flags, 4);
    out.append(uuid_view(object_uuid));
    put_le(out, node_count, 8);
    put_le(out, cell_count, 8);
    put_le(out, property_count, 4);
    put_le(out, page_count, 4);
    put_le(out, catalog_offset, 8);
    put_le(out, catalog_length, 8);
    put_le(out, index_offset, 8);
    put_le(out, index_length, 8);
    put_le(out, payload_offset, 8);
    put_le(out, payload_length, 8);
    put_le(out, footer_offset, 8);
    put_le(out, footer_length, 8);
    put_le(out, catalog_crc32, 4);
    put_le(out, index_crc32, 4);
    put_le(out, payload_crc32, 4);
    // Reserved bytes 132..136, which make the three u64 digests start at 136; decode refuses a
    // header where they are not zero.
    put_le(out, 0, 4);
    put_le(out, catalog_xxh3, 8);
    put_le(out, index_xxh3, 8);
    put_le(out, payload_xxh3, 8);
    // The digests end at 160, so 28 zero bytes bring the record to 188 and leave the last 4 of the
    // 192 for the CRC.
    out.append(28, '\0');
    // The CRC argument is computed before put_le appends, so it covers exactly bytes 0..188. A
    // field added after this line would be outside the checksum and break the length.
    put_le(out, crc32(out), 4);
    return out;
}

// The length test comes first because the reads below are unchecked. Version and length fields are
// judged before the CRC, so a header of another version is reported as unsupported and not as a
// checksum failure.
StorageResult<NodePropertyHeader> NodePropertyHeader::decode(std::string_view b) {
    if (b.size() != npp::kHeaderLen) return err(corrupt("node property header length mismatch"));
    if (b.substr(0, 8) != npp::kHeaderMagic) return err(corrupt("node property header magic mismatch"));
    const uint64_t version = get_le(b, 8, 2), len = get_le(b, 10, 2);
    if (version != npp::kVersion || len != npp::kHeaderLen)
        return err(corrupt("unsupported node property header version=" + std::to_string(version) +
                           " len=" + std::to_string(len)));
    NodePropertyHeader h;
    h.header_crc32 = static_cast<uint32_t>(get_le(b, 188, 4));
    if (crc32(b.substr(0, 188)) != h.header_crc32)
        return err(corrupt("node property header CRC mismatch"));
    h.flags = static_cast<uint32_t>(get_le(b, 12, 4));
    // Flags may be 0 or 1. Together with the zero checks this means a decoded header re-encodes to
    // the same 192 bytes, which digest() depends on.
    if (h.flags > 1 || !all_zero(b, 132, 136) || !all_zero(b, 160, 188))
        return err(corrupt("node property header reserved bytes non-zero"));
    h.object_uuid = get_uuid(b, 16);
    h.node_count = get_le(b, 32, 8);
    h.cell_count = get_le(b, 40, 8);
    h.property_count = static_cast<uint32_t>(get_le(b, 48, 4));
    h.page_count = static_cast<uint32_t>(get_le(b, 52, 4));
    h.catalog_offset = get_le(b, 56, 8);
    h.catalog_length = get_le(b, 64, 8);
    h.index_offset = get_le(b, 72, 8);
    h.index_length = get_le(b, 80, 8);
    h.payload_offset = get_le(b, 88, 8);
    h.payload_length = get_le(b, 96, 8);
    h.footer_offset = get_le(b, 104, 8);
    h.footer_length = get_le(b, 112, 8);
    h.catalog_crc32 = static_cast<uint32_t>(get_le(b, 120, 4));
    h.index_crc32 = static_cast<uint32_t>(get_le(b, 124, 4));
    h.payload_crc32 = static_cast<uint32_t>(get_le(b, 128, 4));
    h.catalog_xxh3 = get_le(b, 136, 8);
    h.index_xxh3 = get_le(b, 144, 8);
    h.payload_xxh3 = get_le(b, 152, 8);
    return h;
}

// Hashes a fresh encoding, whose CRC is recomputed and not taken from header_crc32. It equals the
// footer's header_digest only if binding was given the same bytes.
uint64_t NodePropertyHeader::digest() const {
    return property_pages::uuid_bound_xxh3(object_uuid, encode(), catalog_xxh3, index_xxh3,
                                           payload_xxh3);
}

// `header_bytes` must be the full encoding of `h`: the CRC is read from it at offset 188 without a
// length check, and the digest covers it whole.
NodePropertyFooter NodePropertyFooter::binding(const NodePropertyHeader& h, std::string_view header_bytes,
                                               uint64_t object_length) {
    NodePropertyFooter f;
    f.object_uuid = h.object_uuid;
    // Taken from the bytes because encode() does not set h.header_crc32, which is still 0 in a
    // header that was built and not decoded.
    f.header_crc32 = static_cast<uint32_t>(get_le(header_bytes, 188, 4));
    f.catalog_crc32 = h.catalog_crc32;
    f.index_crc32 = h.index_crc32;
    f.payload_crc32 = h.payload_crc32;
    f.header_digest = property_pages::uuid_bound_xxh3(h.object_uuid, header_bytes, h.catalog_xxh3,
                                                      h.index_xxh3, h.payload_xxh3);
    f.object_length = object_length;
    f.property_count = h.property_count;
    f.page_count = h.page_count;
    f.node_count = h.node_count;
    return f;
}

std::string NodePropertyFooter::encode() const {
    std::string out;
    out.reserve(npp::kFooterLen);
    out.append(npp::kFooterMagic);
    out.append(uuid_view(object_uuid));
    put_le(out, header_crc32, 4);
    put_le(out, catalog_crc32, 4);
    put_le(out, index_crc32, 4);
    put_le(out, payload_crc32, 4);
    put_le(out, header_digest, 8);
    put_le(out, object_length, 8);
    put_le(out, property_count, 4);
    put_le(out, page_count, 4);
    put_le(out, node_count, 8);
    // Reserved bytes 72..76; the CRC that follows covers bytes 0..76 and completes the 80.
    put_le(out, 0, 4);
    put_le(out, crc32(out), 4);
    return out;
}

// The length is compared before the magic and before the fixed offsets are read, so a short buffer
// is refused without being touched past its end.
StorageResult<NodePropertyFooter> NodePropertyFooter::decode(std::string_view b) {
    if (b.size() != npp::kFooterLen || b.substr(0, 8) != npp::kFooterMagic)
        return err(corrupt("node property footer magic/length mismatch"));
    if (get_le(b, 72, 4) != 0) return err(corrupt("node property footer reserved bytes non-zero"));
    if (crc32(b.substr(0, 76)) != get_le(b, 76, 4))
        return err(corrupt("node property footer CRC mismatch"));
    NodePropertyFooter f;
    f.object_uuid = get_uuid(b, 8);
    f.header_crc32 = static_cast<uint32_t>(get_le(b, 24, 4));
    f.catalog_crc32 = static_cast<uint32_t>(get_le(b, 28, 4));
    f.index_crc32 = static_cast<uint32_t>(get_le(b, 32, 4));
    f.payload_crc32 = static_cast<uint32_t>(get_le(b, 36, 4));
    f.header_digest = get_le(b, 40, 8);
    f.object_length = get_le(b, 48, 8);
    f.property_count = static_cast<uint32_t>(get_le(b, 56, 4));
    f.page_count = static_cast<uint32_t>(get_le(b, 60, 4));
    f.node_count = get_le(b, 64, 8);
    return f;
}

// The fixed part is 92 bytes and the name follows it, so the next entry starts at 92 + name
// length: a 5-byte name makes a 97-byte entry.
void NodePropertyCatalogEntry::encode(std::string& out) const {
    // Only the low 16 bits of the length fit here, hence the bound on max_name_bytes in
    // NodePropertyLimits::validate.
    put_le(out, name.size(), 2);
    put_le(out, 0, 2);
    put_le(out, property_index, 4);
    put_le(out, index_start, 8);
    put_le(out, page_count, 4);
    put_le(out, index_crc32, 4);
    put_le(out, index_xxh3, 8);
    put_le(out, cell_count, 8);
    out.append(min_node_id.as_bytes());
    out.append(max_node_id.as_bytes());
    put_le(out, min_ordinal, 8);
    put_le(out, max_ordinal, 8);
    put_le(out, 0, 4);
    out.append(name);
}

void NodePropertyPageIndexEntry::encode(std::string& out) const {
    put_le(out, property_index, 4);
    put_le(out, page_index, 4);
    out.append(first_node_id.as_bytes());
    out.append(last_node_id.as_bytes());
    put_le(out, first_ordinal, 8);
    put_le(out, last_ordinal, 8);
    put_le(out, payload_offset, 8);
    put_le(out, stored_length, 8);
    put_le(out, decoded_length, 8);
    put_le(out, row_count, 4);
    // One byte at offset 84, then three zero bytes up to 88, where the page CRC starts;
    // page_index_flags checks both parts.
    put_le(out, compression, 1);
    put_le(out, 0, 3);
    put_le(out, page_crc32, 4);
    put_le(out, page_xxh3, 8);
}

namespace property_pages {

// Decodes the whole entry, not just its flags. A wrong length gets the same error text as bad
// flags, and must be caught before byte 84 is read. Ordinals, lengths and row count come back
// unjudged; decode_payload_page later compares several of them with the page itself.
StorageResult<NodePropertyPageIndexEntry> page_index_flags(std::string_view b) {
    if (b.size() != npp::kIndexEntryLen)
        return err(corrupt("node property page-index flags invalid"));
    NodePropertyPageIndexEntry e;
    e.compression = static_cast<uint8_t>(b[84]);
    if (e.compression > 1 || !all_zero(b, 85, 88))
        return err(corrupt("node property page-index flags invalid"));
    e.property_index = static_cast<uint32_t>(get_le(b, 0, 4));
    e.page_index = static_cast<uint32_t>(get_le(b, 4, 4));
    e.first_node_id = npp::get_node_id(b, 8);
    e.last_node_id = npp::get_node_id(b, 24);
    e.first_ordinal = get_le(b, 40, 8);
    e.last_ordinal = get_le(b, 48, 8);
    e.payload_offset = get_le(b, 56, 8);
    e.stored_length = get_le(b, 64, 8);
    e.decoded_length = get_le(b, 72, 8);
    e.row_count = static_cast<uint32_t>(get_le(b, 80, 4));
    e.page_crc32 = static_cast<uint32_t>(get_le(b, 88, 4));
    e.page_xxh3 = get_le(b, 92, 8);
    return e;
}

// Shared by digest() and binding() so both hash the same sequence. Changing the order of the
// updates would make footers already written fail to match.
uint64_t uuid_bound_xxh3(const npp::Uuid& uuid, std::string_view bytes, uint64_t a, uint64_t b,
                         uint64_t c) {
    npp::Xxh3Stream s;
    s.update(uuid_view(uuid));
    s.update(bytes);
    s.update_u64(a);
    s.update_u64(b);
    s.update_u64(c);
    return s.digest();
}

// Hashes the page as stored, after compression. The UUID and both indexes go in first, so an
// intact page placed at another position or in another object gives a different digest.
uint64_t page_digest(std::string_view stored, const npp::Uuid& uuid, uint32_t property_index,
                     uint32_t page_index) {
    npp::Xxh3Stream s;
    s.update(uuid_view(uuid));
    s.update_u32(property_index);
    s.update_u32(page_index);
    s.update(stored);
    return s.digest();
}

}  // namespace property_pages
}  // namespace korvel
