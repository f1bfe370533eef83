/*
 * Opens an edge table held in memory and answers key lookups and full scans from it. Opening
 * checks the header, footer, section lengths and hashes, then adds up the partner degrees into
 * running totals; a reader is handed out only when all of that succeeds. A lookup turns the key
 * into its ordinal, which selects both the partner block, through the offsets, and the key's first
 * table-wide row, through the totals. That row number in turn selects LSNs and tombstone bits.
 * Property sections are left unhashed at open and are hashed when fetched.
 */
#include "storage/sst/edges/edge_reader.h"

#include <xxhash.h>

#include <cstring>

#include "storage/sst/edges/edge_encoding.h"

namespace korvel {

namespace {
std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }
using edges::corrupt;
using edges::hex;

// Bounds a section to the body window [64, length - 20).
StorageResult<std::string_view> body_window(std::string_view object, const EdgeSectionEntry& e) {
    // Both guards precede the arithmetic they protect: end() adds without a check of its own, and
    // the subtraction for limit would wrap on an object shorter than 20 bytes.
    if (e.length > UINT64_MAX - e.offset) return err(inv("section offset+length overflows u64"));
    if (object.size() < edges::kTrailerLen) return err(inv("edge body is shorter than its footer trailer"));
    const uint64_t limit = object.size() - edges::kTrailerLen;
    if (e.offset < edges::kHeaderSize || e.end() > limit)
        return err(corrupt("section '" + e.name + "' [" + u(e.offset) + ", " + u(e.end()) +
                           ") outside body window [64, " + u(limit) + ")"));
    return object.substr(e.offset, e.length);
}

// The bounds come first because the hash reads the whole range; the cost of a call therefore grows
// with the section's length.
StorageResult<std::string_view> verified(std::string_view object, const EdgeSectionEntry& e) {
    std::string_view s = KORVEL_TRY(body_window(object, e));
    if (XXH3_64bits(s.data(), s.size()) != e.xxh3)
        return err(corrupt("section '" + e.name + "' (kind 0x" + hex(e.kind, 4) + ") xxhash mismatch"));
    return s;
}

StorageResult<uint64_t> offset_value(std::string_view offsets, uint64_t cursor, unsigned w) {
    // Ruling out a wrap here is what makes cursor + w in the next test meaningful.
    if (cursor > UINT64_MAX - w) return err(inv("offset read end overflows usize"));
    if (cursor + w > offsets.size())
        return err(inv("offset read out of bounds: cursor=" + u(cursor) + " need=" + u(w) + " len=" + u(offsets.size())));
    return le::load_n(offsets.data() + cursor, w);
}

StorageResult<void> at_most_once(const EdgeSstFooter& f, uint16_t kind) {
    if (f.count(kind) > 1) return err(corrupt("edge SST contains duplicate section kind 0x" + hex(kind, 4)));
    return {};
}

}  // namespace

namespace edges {

// Returns key_count + 1 running totals of the degrees, each degree being the varint found where
// the key's offset points in the partners section. Degrees 2, 3 and 1 give {0, 2, 5, 6}, so key 1
// owns rows [2, 5) of the table.
StorageResult<std::vector<uint64_t>> check_offsets(const EdgeSstFooter& f, unsigned w, std::string_view object) {
    const uint64_t k = f.key_count;
    // k + 1 sizes the reservation below and would wrap to 0 for this value.
    if (k == UINT64_MAX) return err(inv("cumulative edge row count overflows usize"));
    if (k == 0) {
        if (f.edge_count != 0) return err(corrupt("edge SST claims key_count=0 but edge_count=" + u(f.edge_count)));
        // The leading 0 is kept even without keys, so the result has key_count + 1 entries in this
        // case too.
        return std::vector<uint64_t>{0};
    }
    const EdgeSectionEntry* oe = f.find(kOffsets);
    if (!oe) return err(inv("offsets section missing despite earlier check"));
    const EdgeSectionEntry* pe = f.find(kPartners);
    if (!pe) return err(inv("partners section missing despite earlier check"));
    std::string_view offsets = KORVEL_TRY(body_window(object, *oe));
    std::string_view partners = KORVEL_TRY(body_window(object, *pe));
    // key_count x 16 equals the key-id section length, so this allocation is bounded by the object.
    std::vector<uint64_t> pos;
    pos.reserve(k + 1);
    pos.push_back(0);
    for (uint64_t i = 0; i < k; ++i) {
        if (i > UINT64_MAX / w) return err(inv("offset read end overflows usize"));
        const uint64_t at = KORVEL_TRY(offset_value(offsets, i * w, w));
        if (at > SIZE_MAX) return err(inv("varint truncated: read past end of buffer"));
        Varint d = KORVEL_TRY(read_varint(partners, static_cast<size_t>(at)));
        // With a wrap ruled out, the totals can't decrease, and subtracting neighbours gives back
        // a key's degree.
        if (d.value > UINT64_MAX - pos.back()) return err(inv("cumulative edge count overflows u64 while opening SST"));
        pos.push_back(pos.back() + d.value);
    }
    // Ties the degrees in the partner blocks to edge_count, the number against which open measures
    // the LSN and tombstone sections; a row counted here thus has its slot in them.
    if (pos.back() != f.edge_count)
        return err(corrupt("edge SST cumulative degrees (" + u(pos.back()) + ") disagree with footer.edge_count (" +
                           u(f.edge_count) + ")"));
    return pos;
}

}  // namespace edges

// Goes from cheap to costly and from outer to inner: section counts and lengths, then hashes, then
// the decoding of contents. Later steps lean on earlier ones, so a check can't be moved without
// looking at what follows it. On an error the half-filled reader is simply dropped.
StorageResult<std::shared_ptr<const EdgeSstReader>> EdgeSstReader::open(SharedBytes bytes) {
    std::shared_ptr<EdgeSstReader> r(new EdgeSstReader());
    const std::string_view b = bytes.view();
    r->header_ = KORVEL_TRY(EdgeSstHeader::parse(b));
    const uint32_t footer_len = KORVEL_TRY(EdgeSstFooter::read_trailer(b));
    // Without this test the start of the footer, size minus footer_len, would wrap.
    if (b.size() < footer_len)
        return err(corrupt("footer_len " + u(footer_len) + " exceeds file size " + u(b.size())));
    r->footer_ = KORVEL_TRY(EdgeSstFooter::decode(b.size(), b.substr(b.size() - footer_len)));
    const EdgeSstFooter& f = r->footer_;
    r->width_ = KORVEL_TRY(edges::parse_offsets_bits(f.offsets_bits));
    const uint16_t topology[] = {edges::kKeyIds, edges::kOffsets, edges::kPartners, edges::kPerEdgeLsn};
    for (uint16_t kind : topology) {
        const size_t c = f.count(kind);
        if (c == 0) return err(corrupt("edge SST missing mandatory section kind 0x" + hex(kind, 4)));
        if (c > 1) return err(corrupt("edge SST contains duplicate section kind 0x" + hex(kind, 4)));
    }
    // The loop above proved that each of these kinds is present exactly once, so the results of
    // find can be dereferenced from here on.
    for (uint16_t kind : topology)
        if (f.find(kind)->compression != 0)
            return err(corrupt("topology section kind 0x" + hex(kind, 4) + " must be uncompressed"));
    // Keeps key_count * 16 below 2^64, and with it (key_count + 1) * 8 for the ordinal section.
    if (f.key_count >= (1ull << 60)) return err(inv("key_ids length overflows u64"));
    const uint64_t key_len = f.find(edges::kKeyIds)->length;
    if (key_len != f.key_count * 16)
        return err(corrupt("key_ids length " + u(key_len) + " != key_count*16 (" + u(f.key_count * 16) + ")"));
    // One entry more than there are keys: the last marks the end of the final partner block. At a
    // width of 3 bytes, 5 keys need 18 bytes.
    const uint64_t off_len = f.find(edges::kOffsets)->length, off_want = (f.key_count + 1) * r->width_;
    if (off_len != off_want)
        return err(corrupt("offsets length " + u(off_len) + " != (key_count+1)*" + u(r->width_) + " (" + u(off_want) + ")"));
    if (f.edge_count >= (1ull << 61)) return err(inv("per-edge LSN length overflows u64"));
    const uint64_t lsn_len = f.find(edges::kPerEdgeLsn)->length;
    if (lsn_len != f.edge_count * 8)
        return err(corrupt("per_edge_lsn length " + u(lsn_len) + " != edge_count*8 (" + u(f.edge_count * 8) + ")"));
    if (f.key_count > f.edge_count)
        return err(corrupt("key_count " + u(f.key_count) + " exceeds edge_count " + u(f.edge_count)));
    KORVEL_TRY(at_most_once(f, edges::kEdgeOrdinals));
    if (const EdgeSectionEntry* e = f.find(edges::kEdgeOrdinals)) {
        if (e->compression != 0) return err(corrupt("edge ordinal section must be uncompressed"));
        const uint64_t want = (f.key_count + 1) * 8;
        if (e->length != want)
            return err(corrupt("edge ordinal length " + u(e->length) + " != (key_count+1)*8 (" + u(want) + ")"));
    } else if (r->header_.format_minor >= 2) {
        // Minor versions 0 and 1 may lack the section, but if they carry it the checks above apply
        // to them as well.
        return err(corrupt("edge SST v1.2 is missing its edge ordinal section"));
    }
    KORVEL_TRY(at_most_once(f, edges::kTombstones));
    const EdgeSectionEntry* tomb = f.find(edges::kTombstones);
    // Disagreement fails in both directions: a flag without a section, and a section without the
    // flag.
    if ((tomb != nullptr) != ((r->header_.flags & edges::kHasTombstones) != 0))
        return err(corrupt("HAS_TOMBSTONES flag and tombstone section presence disagree"));
    if (tomb) {
        if (tomb->compression != 0) return err(corrupt("tombstone section must be uncompressed"));
        // One bit per edge, rounded up to whole bytes: 17 edges give 2 + 1 = 3.
        const uint64_t want = f.edge_count / 8 + (f.edge_count % 8 ? 1 : 0);
        if (tomb->length != want)
            return err(corrupt("tombstone length " + u(tomb->length) + " != ceil(edge_count/8) (" + u(want) + ")"));
    }
    KORVEL_TRY(at_most_once(f, edges::kFenceIndex));
    if (const EdgeSectionEntry* e = f.find(edges::kFenceIndex); e && e->compression != 0)
        return err(corrupt("fence index must be uncompressed"));
    // This single pass bounds and hashes the sections other than properties. The substr calls
    // below rely on it to stay inside the object, and section_slice relies on it when it returns
    // such a section without hashing again.
    for (const EdgeSectionEntry& e : f.entries)
        if (e.kind != edges::kProperty) KORVEL_TRY(verified(b, e));
    const size_t dirs = f.count(edges::kPageChecksums);
    if (dirs == 0 && r->header_.format_minor >= 2)
        return err(corrupt("edge SST v1.2 is missing its page checksum directory"));
    if (dirs > 1) return err(corrupt("edge SST contains duplicate page checksum directories"));
    if (const EdgeSectionEntry* e = f.find(edges::kPageChecksums)) {
        if (!e->name.empty() || e->compression != 0)
            return err(corrupt("page checksum directory must be unnamed and uncompressed"));
        if (e->length > edges::kMaxPageDirectoryLen)
            return err(corrupt("page checksum directory length " + u(e->length) + " exceeds limit 67108864"));
        // The decoded directory is discarded; the call is made for its checks against the section
        // table.
        KORVEL_TRY(edges::decode_page_checksums(b.substr(e->offset, e->length), f.entries));
    }
    if (f.count(edges::kIdentityBinding) > 1) return err(corrupt("edge SST contains duplicate identity bindings"));
    if (const EdgeSectionEntry* e = f.find(edges::kIdentityBinding)) {
        if (!e->name.empty() || e->compression != 0)
            return err(corrupt("edge SST identity binding must be unnamed and uncompressed"));
        EdgeSstBinding binding = KORVEL_TRY(edges::check_binding(b.substr(e->offset, e->length)));
        // open is given no UUID to expect, so the comparison covers the header and section table
        // only.
        KORVEL_TRY(edges::verify_binding(binding, b.substr(0, edges::kHeaderSize), f.entries, std::nullopt));
    }
    if (const EdgeSectionEntry* e = f.find(edges::kFenceIndex))
        r->fence_ = KORVEL_TRY(FenceIndex::decode(b.substr(e->offset, e->length)));
    // Touches one offset and one varint per key, so the time to open grows with key_count. It
    // needs the width and the section checks from above.
    r->cumulative_ = KORVEL_TRY(edges::check_offsets(f, r->width_, b));
    // The move waits until b, a view obtained from bytes, is no longer used.
    r->bytes_ = std::move(bytes);
    return std::shared_ptr<const EdgeSstReader>(std::move(r));
}

StorageResult<std::string_view> EdgeSstReader::bounded(const EdgeSectionEntry& e) const {
    return body_window(bytes_.view(), e);
}

StorageResult<std::string_view> EdgeSstReader::section_slice(uint16_t kind, std::string_view name) const {
    const EdgeSectionEntry* e = footer_.find(kind, name);
    if (!e)
        return err(corrupt("edge SST missing section kind=0x" + hex(kind, 4) + " name='" + std::string(name) + "'"));
    // Properties were passed over by open, so every fetch hashes them anew; for other kinds the
    // bounds suffice.
    if (kind == edges::kProperty) return verified(bytes_.view(), *e);
    return bounded(*e);
}

StorageResult<uint64_t> EdgeSstReader::offset_at(std::string_view offsets, uint64_t cursor) const {
    return offset_value(offsets, cursor, width_);
}

// Yields the key's ordinal in the whole table, or an empty optional when the key is absent;
// absence is not an error.
StorageResult<std::optional<uint64_t>> EdgeSstReader::find_key(const NodeId& key) const {
    using Opt = std::optional<uint64_t>;
    if (key.bytes < footer_.min_key || key.bytes > footer_.max_key) return Opt();
    std::string_view ids = KORVEL_TRY(section_slice(edges::kKeyIds));
    uint64_t lo = 0, hi = footer_.key_count;
    // A fence index narrows the search to part of the key ids; without one, or with an empty one,
    // the window is the whole table.
    if (fence_ && !fence_->entries.empty())
        std::tie(lo, hi) = FenceIndex::locate(fence_->entries, key, footer_.key_count);
    if (lo == hi) return Opt();
    if (hi >= (1ull << 60)) return err(inv("key-id window end overflows usize"));
    // The limit on hi above keeps hi * 16 from wrapping, and hi < lo must be refused because the
    // window length is computed as hi - lo.
    if (hi * 16 > ids.size() || hi < lo)
        return err(corrupt("key-id window [" + u(lo * 16) + ", " + u(hi * 16) + ") exceeds section length " +
                           u(ids.size())));
    auto hit = KORVEL_TRY(edges::search_fixed16(ids.substr(lo * 16, (hi - lo) * 16), key));
    if (!hit) return Opt();
    // The search counts from the start of the window: a hit at 5 in a window starting at 128 is
    // ordinal 133.
    return Opt(lo + *hit);
}

StorageResult<std::optional<KeyEdgeRows>> EdgeSstReader::read_edge_rows(const NodeId& key) const {
    auto ord = KORVEL_TRY(find_key(key));
    if (!ord) return std::optional<KeyEdgeRows>();
    const uint64_t i = *ord;
    std::string_view offsets = KORVEL_TRY(section_slice(edges::kOffsets));
    const uint64_t start = KORVEL_TRY(offset_at(offsets, i * width_));
    // Entry i + 1 exists for the last key too, thanks to the extra entry that open requires.
    const uint64_t end = KORVEL_TRY(offset_at(offsets, (i + 1) * width_));
    std::string_view partners = KORVEL_TRY(section_slice(edges::kPartners));
    if (end < start || end > partners.size())
        return err(corrupt("partner block bounds [" + u(start) + ", " + u(end) + ") exceed section length " +
                           u(partners.size())));
    if (cumulative_[i + 1] < cumulative_[i]) return err(inv("partner degree does not fit usize"));
    const uint64_t degree = cumulative_[i + 1] - cumulative_[i];
    edges::DecodedBlock block = KORVEL_TRY(edges::decode_key_partners(partners, start, degree));
    // The block must fill its range exactly: with start 100 and end 112, decoding has to consume
    // 12 bytes, neither fewer nor more.
    if (start + block.consumed != end)
        return err(corrupt("partner block at offset " + u(start) + ": consumed " + u(block.consumed) +
                           " bytes, expected " + u(end - start) + " per offsets sentinel"));
    KeyEdgeRows out;
    out.first_edge = cumulative_[i];
    if (out.first_edge > UINT64_MAX - degree) return err(inv("per-edge metadata range overflows usize"));
    std::string_view lsns = KORVEL_TRY(section_slice(edges::kPerEdgeLsn));
    const EdgeSectionEntry* tomb_entry = footer_.find(edges::kTombstones);
    std::string_view tomb;
    if (tomb_entry) tomb = KORVEL_TRY(bounded(*tomb_entry));
    out.lsns.reserve(degree);
    out.tombstones.reserve(degree);
    // p is a row of the whole table, not of this key. Row 13 has its LSN at bytes [104, 112) and
    // its tombstone at bit 5 of byte 1, counting from the lowest bit.
    for (uint64_t p = out.first_edge; p < out.first_edge + degree; ++p) {
        if (p >= (1ull << 61)) return err(inv("per-edge LSN offset overflows usize"));
        if (p * 8 + 8 > lsns.size())
            return err(corrupt("per-edge LSN row " + u(p) + " exceeds section length " + u(lsns.size())));
        out.lsns.push_back(le::load_n(lsns.data() + p * 8, 8));
        // Stays 0 when the table has no tombstone section, so its edges read as live.
        uint8_t flag = 0;
        if (tomb_entry) {
            if (p / 8 >= tomb.size())
                return err(corrupt("per-edge tombstone row " + u(p) + " exceeds section length " + u(tomb.size())));
            flag = (static_cast<uint8_t>(tomb[p / 8]) >> (p % 8)) & 1;
        }
        out.tombstones.push_back(flag);
    }
    out.partners = std::move(block.partners);
    return std::optional<KeyEdgeRows>(std::move(out));
}

// Returns the rows in stored key order, with partners in the order their block decodes to. The
// whole result is built in memory, and an error on the way discards the rows gathered so far.
StorageResult<std::vector<EdgeScanRow>> EdgeSstReader::scan_edges(
    const std::function<StorageResult<void>()>& between) const {
    std::string_view ids = KORVEL_TRY(section_slice(edges::kKeyIds));
    std::string_view offsets = KORVEL_TRY(section_slice(edges::kOffsets));
    std::string_view partners = KORVEL_TRY(section_slice(edges::kPartners));
    std::string_view lsns = KORVEL_TRY(section_slice(edges::kPerEdgeLsn));
    std::string_view tomb;
    const bool has_tomb = footer_.find(edges::kTombstones) != nullptr;
    if (has_tomb) tomb = KORVEL_TRY(section_slice(edges::kTombstones));
    std::vector<EdgeScanRow> out;
    out.reserve(footer_.edge_count);  // edge_count x 8 is the LSN section's verified length
    uint64_t pos = 0, called_at = 0;
    for (uint64_t i = 0; i < footer_.key_count; ++i) {
        // The callback runs only between keys, so a key of high degree can add far more than
        // kScanRowsPerCall rows before the next call. An error it returns ends the scan.
        if (between && pos - called_at >= kScanRowsPerCall) {
            called_at = pos;
            KORVEL_TRY(between());
        }
        NodeId key;
        // Needs no bounds test, since open required the key-id section to be key_count * 16 bytes
        // long.
        std::memcpy(key.bytes.data(), ids.data() + i * 16, 16);
        const uint64_t start = KORVEL_TRY(offset_at(offsets, i * width_));
        if (cumulative_[i + 1] < cumulative_[i]) return err(inv("partner degree does not fit usize"));
        edges::DecodedBlock block =
            KORVEL_TRY(edges::decode_key_partners(partners, start, cumulative_[i + 1] - cumulative_[i]));
        for (const NodeId& p : block.partners) {
            EdgeScanRow row{key, p, le::load_n(lsns.data() + pos * 8, 8), false};
            if (has_tomb) row.tombstone = (static_cast<uint8_t>(tomb[pos / 8]) >> (pos % 8)) & 1;
            out.push_back(row);
            // Runs on across keys without a reset, which keeps it equal to the table-wide row that
            // the LSN and tombstone sections are indexed by.
            ++pos;
        }
    }
    return out;
}

}  // namespace korvel
