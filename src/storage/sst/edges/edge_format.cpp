/*
 * Reads, writes and cross-checks the framing of an edge table: the fixed header, the footer with
 * its section table, the identity binding and the page checksum directory. A reader takes the
 * footer length from the trailer, decodes the footer, and passes the resulting section entries to
 * the binding and page checksum checks, which compare their own records with them. The encoders
 * write the same field order that the decoders read at fixed offsets, so both sides must change
 * together. Decoding failures are reported as corruption under a common label until name_object
 * puts in the real object name.
 */
#include "storage/sst/edges/edge_format.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/blake3.h"
#include "core/hash.h"
#include "core/utf8.h"

namespace korvel {
namespace edges {

// Decoders here see only bytes, not the object they came from, so the error carries kLabel where
// the path belongs; name_object recognises that label and replaces it.
StorageError corrupt(std::string detail) {
    return StorageError::corrupted(std::string(kLabel), std::move(detail));
}

// Only a corruption error still carrying kLabel is rewritten. Other kinds of error, and those that
// already name an object, pass through unchanged, so applying this twice keeps the first name.
StorageError name_object(StorageError e, std::string_view object) {
    const auto* c = e.get_if<storage_error::Corrupted>();
    if (c && c->path == kLabel) return StorageError::corrupted(std::string(object), c->detail);
    return e;
}

// The width is a minimum: hex(5, 4) gives 0005, while hex(0x1a3, 2) gives 1a3 and loses nothing.
std::string hex(uint64_t v, int digits) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    while (v != 0) {
        s.insert(s.begin(), kDigits[v & 0xF]);
        v >>= 4;
    }
    while (static_cast<int>(s.size()) < digits) s.insert(s.begin(), '0');
    return s;
}

// Keeps the first 16 bytes of the BLAKE3 digest of the name.
Key16 fingerprint(std::string_view name) {
    blake3::Digest d = blake3::hash(name);
    Key16 k;
    std::memcpy(k.data(), d.data(), 16);
    return k;
}

namespace {

Key16 key_at(const char* p) {
    Key16 k;
    std::memcpy(k.data(), p, 16);
    return k;
}

void append_key(std::string& out, const Key16& k) {
    out.append(reinterpret_cast<const char*>(k.data()), 16);
}

std::string u(uint64_t v) { return std::to_string(v); }

}  // namespace
}  // namespace edges

using edges::corrupt;
using edges::u;

// Accepts a buffer longer than the header and reads only its start: 8 bytes of magic, the two
// version bytes, a 2-byte size, 4 bytes of flags and three 16-byte fingerprints, 64 bytes in
// total. The fingerprints are returned as stored; comparing them with expected names is left to
// the caller.
StorageResult<EdgeSstHeader> EdgeSstHeader::parse(std::string_view b) {
    if (b.size() < edges::kHeaderSize)
        return err(corrupt("edge SST header truncated (" + u(b.size()) + " bytes)"));
    if (b.substr(0, 8) != edges::kHeaderMagic) return err(corrupt("edge SST header magic mismatch"));
    EdgeSstHeader h;
    h.format_major = static_cast<uint8_t>(b[8]);
    h.format_minor = static_cast<uint8_t>(b[9]);
    h.header_size = static_cast<uint16_t>(le::load_n(b.data() + 10, 2));
    h.flags = static_cast<uint32_t>(le::load_n(b.data() + 12, 4));
    // The major version must match exactly, whereas any minor version up to the known one is
    // accepted.
    if (h.format_major != edges::kFormatMajor)
        return err(corrupt("unsupported edge SST format_major=" + u(h.format_major)));
    if (h.format_minor > edges::kFormatMinor)
        return err(corrupt("unsupported edge SST format_minor=" + u(h.format_minor)));
    if (h.header_size != edges::kHeaderSize)
        return err(corrupt("edge SST header_size=" + u(h.header_size) + " != 64"));
    // An unknown flag is refused, not ignored, because it may change how the rest must be read.
    if ((h.flags & ~edges::kKnownFlags) != 0)
        return err(corrupt("edge SST sets unknown reserved flag bits in 0x" + edges::hex(h.flags, 8)));
    h.edge_type_fingerprint = edges::key_at(b.data() + 16);
    h.src_label_fingerprint = edges::key_at(b.data() + 32);
    h.dst_label_fingerprint = edges::key_at(b.data() + 48);
    return h;
}

void EdgeSstHeader::encode(std::string& out) const {
    out.append(edges::kHeaderMagic);
    out.push_back(static_cast<char>(format_major));
    out.push_back(static_cast<char>(format_minor));
    le::append_n(out, header_size, 2);
    le::append_n(out, flags, 4);
    edges::append_key(out, edge_type_fingerprint);
    edges::append_key(out, src_label_fingerprint);
    edges::append_key(out, dst_label_fingerprint);
}

// Writes 29 fixed bytes and then the name, so a 5-byte name makes an entry of 34 bytes. The name
// length is stored in one byte, hence the limit of 255, which is tested before anything is
// appended.
StorageResult<void> EdgeSectionEntry::encode(std::string& out) const {
    if (name.size() > 255)
        return err(StorageError::invariant("section name '" + name + "' exceeds 255 bytes"));
    le::append_n(out, kind, 2);
    le::append_n(out, offset, 8);
    le::append_n(out, length, 8);
    out.push_back(static_cast<char>(compression));
    // This zero byte keeps the checksum at offset 20 of the entry; the footer decoder steps over
    // it.
    out.push_back('\0');
    le::append_n(out, xxh3, 8);
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    return {};
}

// Needs only the last 20 bytes of the object: an 8-byte hash, the 4-byte footer length and the
// 8-byte magic. The returned length counts the trailer itself and is the exact suffix size that
// decode expects.
StorageResult<uint32_t> EdgeSstFooter::read_trailer(std::string_view b) {
    if (b.size() < edges::kTrailerLen)
        return err(corrupt("edge SST footer trailer truncated (" + u(b.size()) + " bytes)"));
    if (b.substr(b.size() - 8) != edges::kTrailerMagic)
        return err(corrupt("edge SST footer magic mismatch"));
    uint32_t footer_len = static_cast<uint32_t>(le::load_n(b.data() + b.size() - 12, 4));
    if (footer_len < edges::kTrailerLen)
        return err(corrupt("footer_len " + u(footer_len) + " is smaller than trailer length 20"));
    return footer_len;
}

// The view must be exactly the footer, neither shorter nor longer, because the fixed fields are
// located by counting back from its end. object_len is the size of the whole object and serves to
// work out where the body stops.
StorageResult<EdgeSstFooter> EdgeSstFooter::decode(uint64_t object_len, std::string_view f) {
    uint32_t footer_len = KORVEL_TRY(read_trailer(f));
    const uint64_t n = f.size();
    if (n != footer_len)
        return err(corrupt("footer suffix length " + u(n) + " does not match encoded footer_len " +
                           u(footer_len)));
    if (object_len < n)
        return err(corrupt("footer_len " + u(footer_len) + " exceeds file size " + u(object_len)));
    EdgeSstFooter out;
    out.body_len = object_len - n;
    if (out.body_len < edges::kHeaderSize)
        return err(corrupt("footer starts at " + u(out.body_len) + ", before 64-byte edge header"));
    // The hash covers everything before the 20-byte trailer and is checked before any field in
    // that range is interpreted.
    if (XXH3_64bits(f.data(), n - edges::kTrailerLen) != le::load_n(f.data() + n - 20, 8))
        return err(corrupt("edge SST footer xxhash mismatch"));
    if (n < edges::kMinFooterLen) return err(corrupt("footer body too small to contain the fixed tail"));
    // What remains after the fixed tail and the trailer is the section table, whose entries vary
    // in length with their names.
    const uint64_t table_len = n - edges::kMinFooterLen;
    const char* tail = f.data() + table_len;
    uint32_t section_count = static_cast<uint32_t>(le::load_n(tail, 4));
    out.key_count = le::load_n(tail + 4, 8);
    out.edge_count = le::load_n(tail + 12, 8);
    out.offsets_bits = static_cast<uint8_t>(tail[20]);
    out.min_key = edges::key_at(tail + 21);
    out.max_key = edges::key_at(tail + 37);
    out.min_lsn = le::load_n(tail + 53, 8);
    out.max_lsn = le::load_n(tail + 61, 8);
    out.schema_version_min = le::load_n(tail + 69, 8);
    out.schema_version_max = le::load_n(tail + 77, 8);
    // Bounds the count before the reserve below. Each entry takes at least 29 bytes, so a 100-byte
    // table can declare at most 3.
    if (section_count > table_len / edges::kEntryFixedLen)
        return err(corrupt("section_count " + u(section_count) + " cannot fit in " + u(table_len) +
                           "-byte footer table"));
    out.entries.reserve(section_count);
    uint64_t cur = 0;
    for (uint32_t i = 0; i < section_count; ++i) {
        // An entry may run into the fixed tail (n - cur >= 105 here); the final cursor check
        // then refuses the table.
        if (cur >= table_len) return err(corrupt("section table ended before declared count"));
        const char* p = f.data() + cur;
        EdgeSectionEntry e;
        e.kind = static_cast<uint16_t>(le::load_n(p, 2));
        e.offset = le::load_n(p + 2, 8);
        e.length = le::load_n(p + 10, 8);
        e.compression = static_cast<uint8_t>(p[18]);
        e.xxh3 = le::load_n(p + 20, 8);
        uint8_t name_len = static_cast<uint8_t>(p[28]);
        if (cur + edges::kEntryFixedLen + name_len > n) return err(corrupt("section entry name truncated"));
        std::string_view name(p + 29, name_len);
        if (auto bad = utf8::error_text(name)) return err(corrupt("section entry name not utf-8: " + *bad));
        e.name.assign(name);
        cur += edges::kEntryFixedLen + name_len;
        out.entries.push_back(std::move(e));
    }
    if (cur != table_len)
        return err(corrupt("section table ended at " + u(cur) + ", expected " + u(table_len)));
    uint64_t prev_end = 0;
    for (size_t k = 0; k < out.entries.size(); ++k) {
        const EdgeSectionEntry& e = out.entries[k];
        // Sections must be sorted and must not overlap, but gaps are allowed: after [64, 100) a
        // section at 104 passes and one at 90 is refused by the overlap test. Equal offsets pass
        // only when the earlier section is empty.
        if (k > 0 && e.offset < out.entries[k - 1].offset)
            return err(corrupt("section table not sorted by offset: entry " + u(k) + " at " +
                               u(e.offset) + " precedes entry " + u(k - 1) + " at " +
                               u(out.entries[k - 1].offset)));
        // This must come before the first use of end(), whose sum could otherwise wrap and slip
        // under the body length.
        if (e.length > UINT64_MAX - e.offset)
            return err(corrupt("section '" + e.name + "' offset+length overflow"));
        if (e.offset < edges::kHeaderSize || e.end() > out.body_len)
            return err(corrupt("section '" + e.name + "' [" + u(e.offset) + ", " + u(e.end()) +
                               ") outside of file body [64, " + u(out.body_len) + ")"));
        if (k > 0 && e.offset < prev_end)
            return err(corrupt("section '" + e.name + "' overlaps a prior section: starts at " +
                               u(e.offset) + " but body before it ends at " + u(prev_end)));
        prev_end = e.end();
    }
    return out;
}

// Appends to whatever out already holds, so the hash and the length are measured from start. When
// an entry is refused, the entries encoded before it stay in out.
StorageResult<uint32_t> EdgeSstFooter::encode(std::string& out) const {
    if (entries.size() > UINT32_MAX)
        return err(StorageError::invariant("edge footer section count exceeds u32"));
    const size_t start = out.size();
    for (const EdgeSectionEntry& e : entries) KORVEL_TRY(e.encode(out));
    le::append_n(out, entries.size(), 4);
    le::append_n(out, key_count, 8);
    le::append_n(out, edge_count, 8);
    out.push_back(static_cast<char>(offsets_bits));
    edges::append_key(out, min_key);
    edges::append_key(out, max_key);
    le::append_n(out, min_lsn, 8);
    le::append_n(out, max_lsn, 8);
    le::append_n(out, schema_version_min, 8);
    le::append_n(out, schema_version_max, 8);
    le::append_n(out, XXH3_64bits(out.data() + start, out.size() - start), 8);
    const size_t len_pos = out.size();
    // The length is not known until the magic has been appended, so four zero bytes hold its place
    // and are overwritten below, lowest byte first.
    le::append_n(out, 0, 4);
    out.append(edges::kTrailerMagic);
    const uint64_t footer_len = out.size() - start;
    if (footer_len > UINT32_MAX)
        return err(StorageError::invariant("encoded edge footer length exceeds u32"));
    for (unsigned i = 0; i < 4; ++i) out[len_pos + i] = static_cast<char>((footer_len >> (8 * i)) & 0xFF);
    return static_cast<uint32_t>(footer_len);
}

// An empty name matches any section of the kind, and the first in table order wins. The pointer
// refers into entries and is valid only while that vector is unchanged.
const EdgeSectionEntry* EdgeSstFooter::find(uint16_t kind, std::string_view name) const {
    for (const EdgeSectionEntry& e : entries)
        if (e.kind == kind && (name.empty() || e.name == name)) return &e;
    return nullptr;
}

size_t EdgeSstFooter::count(uint16_t kind) const {
    size_t c = 0;
    for (const EdgeSectionEntry& e : entries) c += e.kind == kind ? 1 : 0;
    return c;
}

StorageResult<EdgeSstBinding> EdgeSstBinding::section_root_of(
    const edges::Key16& uuid, std::string_view header64, const std::vector<EdgeSectionEntry>& entries) {
    EdgeSstBinding b;
    b.object_uuid = uuid;
    b.header_checksum = XXH3_64bits(header64.data(), header64.size());
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> st(XXH3_createState(), &XXH3_freeState);
    if (!st) return err(StorageError::invariant("xxh3 state allocation failed"));
    XXH3_64bits_reset(st.get());
    std::string buf;
    for (const EdgeSectionEntry& e : entries) {
        // The binding stores the root computed here, and the page checksum directory covers the
        // binding's section. Including either entry would make the root depend on itself, so both
        // are left out. The remaining entries are hashed in table order, so reordering them
        // changes the root.
        if (e.kind == edges::kPageChecksums || e.kind == edges::kIdentityBinding) continue;
        buf.clear();
        KORVEL_TRY(e.encode(buf));
        XXH3_64bits_update(st.get(), buf.data(), buf.size());
    }
    b.section_root = XXH3_64bits_digest(st.get());
    return b;
}

void EdgeSstBinding::encode(std::string& out) const {
    out.append(edges::kBindingMagic);
    edges::append_key(out, object_uuid);
    le::append_n(out, header_checksum, 8);
    le::append_n(out, section_root, 8);
}

// Both values must match exactly; a range inside a section finds nothing.
const SectionPageChecksums* PageChecksumDirectory::find(uint64_t offset, uint64_t length) const {
    for (const SectionPageChecksums& s : sections)
        if (s.offset == offset && s.length == length) return &s;
    return nullptr;
}

namespace edges {

// Checks only the length and magic and unpacks the fields; verify_binding compares them with the
// actual header and section table.
StorageResult<EdgeSstBinding> check_binding(std::string_view b) {
    if (b.size() != kBindingLen)
        return err(corrupt("edge SST binding length " + u(b.size()) + " != 40"));
    if (b.substr(0, 8) != kBindingMagic) return err(corrupt("edge SST binding magic mismatch"));
    EdgeSstBinding out;
    out.object_uuid = key_at(b.data() + 8);
    out.header_checksum = le::load_n(b.data() + 24, 8);
    out.section_root = le::load_n(b.data() + 32, 8);
    return out;
}

// Recomputes both hashes from the header and entries at hand and compares them with the stored
// ones. Neither hash includes the UUID, so it is compared separately, and only when the caller
// supplies an expected value.
StorageResult<void> verify_binding(const EdgeSstBinding& binding, std::string_view header64,
                                   const std::vector<EdgeSectionEntry>& entries,
                                   const std::optional<Key16>& expected_uuid) {
    EdgeSstBinding want = KORVEL_TRY(EdgeSstBinding::section_root_of(binding.object_uuid, header64, entries));
    if (want.header_checksum != binding.header_checksum)
        return err(corrupt("edge SST binding header checksum mismatch"));
    if (want.section_root != binding.section_root)
        return err(corrupt("edge SST binding section-root mismatch"));
    if (expected_uuid && *expected_uuid != binding.object_uuid)
        return err(corrupt("edge SST binding UUID does not match immutable object path"));
    return {};
}

namespace {
// Used for range ends in error messages, where the stored offset and length may be arbitrary: a
// sum that would wrap is shown as the largest value.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

// The directory has a 16-byte header, then one run per section: a 20-byte record followed by 8
// bytes for each page. Runs must follow the footer's entry order, because each is matched against
// the next entry. The directory's own section is skipped, since it cannot hold checksums of
// itself.
StorageResult<PageChecksumDirectory> decode_page_checksums(std::string_view d,
                                                           const std::vector<EdgeSectionEntry>& entries) {
    const uint64_t n = d.size();
    if (n > kMaxPageDirectoryLen)
        return err(corrupt("page checksum directory length " + u(n) + " exceeds limit 67108864"));
    if (n < 16) return err(corrupt("page checksum directory header truncated"));
    if (d.substr(0, 8) != kPageDirMagic) return err(corrupt("page checksum directory magic mismatch"));
    PageChecksumDirectory out;
    out.page_size = static_cast<uint32_t>(le::load_n(d.data() + 8, 4));
    const uint32_t section_count = static_cast<uint32_t>(le::load_n(d.data() + 12, 4));
    const uint32_t ps = out.page_size;
    // A power of two has a single bit set, so 4096 & 4095 is 0. Zero also passes that test, but
    // the minimum refuses it.
    if ((ps & (ps - 1)) != 0 || ps < kMinPageSize || ps > kMaxPageSize)
        return err(corrupt("edge checksum page size " + u(ps) + " must be a power of two in [4096, 1048576]"));
    uint64_t c = 0;
    for (const EdgeSectionEntry& e : entries) c += e.kind != kPageChecksums ? 1 : 0;
    if (section_count != c)
        return err(corrupt("page checksum directory covers " + u(section_count) +
                           " sections, footer requires " + u(c)));
    if (n < 16 + 20 * c) return err(corrupt("page checksum directory cannot contain its declared section records"));
    out.sections.reserve(c);
    uint64_t cur = 16;
    for (const EdgeSectionEntry& e : entries) {
        if (e.kind == kPageChecksums) continue;
        // The earlier test allowed for records alone; page values read so far may have used up
        // that room.
        if (n - cur < 20) return err(corrupt("page checksum section record truncated"));
        SectionPageChecksums r;
        r.offset = le::load_n(d.data() + cur, 8);
        r.length = le::load_n(d.data() + cur + 8, 8);
        const uint32_t page_count = static_cast<uint32_t>(le::load_n(d.data() + cur + 16, 4));
        if (r.offset != e.offset || r.length != e.length)
            return err(corrupt("page checksum target [" + u(r.offset) + ", " + u(sat_add(r.offset, r.length)) +
                               ") does not match footer section kind 0x" + hex(e.kind, 4) + " [" +
                               u(e.offset) + ", " + u(sat_add(e.offset, e.length)) + ")"));
        // A last partial page counts as one: 10000 bytes in pages of 4096 need 2 + 1 = 3
        // checksums, and an empty section needs none.
        const uint64_t want = r.length / ps + (r.length % ps != 0 ? 1 : 0);
        if (page_count != want)
            return err(corrupt("page checksum count " + u(page_count) + " for section kind 0x" + hex(e.kind, 4) +
                               " != ceil(" + u(r.length) + "/" + u(ps) + ") (" + u(want) + ")"));
        cur += 20;
        // Tested before the resize, so a damaged count cannot ask for more memory than the
        // directory's remaining bytes justify.
        if ((n - cur) / 8 < page_count) return err(corrupt("page checksum values truncated"));
        r.pages.resize(page_count);
        for (uint32_t p = 0; p < page_count; ++p) r.pages[p] = le::load_n(d.data() + cur + 8 * p, 8);
        cur += 8ull * page_count;
        out.sections.push_back(std::move(r));
    }
    if (cur != n) return err(corrupt("page checksum directory has " + u(n - cur) + " trailing bytes"));
    return out;
}

}  // namespace edges
}  // namespace korvel
