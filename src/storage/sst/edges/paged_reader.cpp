// Open, validation and byte access of the ranged edge reader.
#include "storage/sst/edges/paged_reader.h"

#include <xxhash.h>

#include <cstring>

#include "core/uuid.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/paged_reader_internal.h"

namespace korvel {

namespace {
std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }
using edges::hex;
}  // namespace

namespace edges {
// A last component without a dash is taken whole, because find returns npos and substr then runs
// to the end. An extension placed directly after the 32 digits therefore makes the candidate too
// long and gives none. The usual dashed UUID form also gives none, since only its first group is
// kept.
std::optional<Key16> path_uuid(std::string_view location) {
    if (location.empty()) return std::nullopt;
    size_t slash = location.rfind('/');
    std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
    std::string_view candidate = last.substr(0, last.find('-'));
    if (candidate.size() != 32) return std::nullopt;
    auto parsed = uuid::parse(candidate);
    if (!parsed) return std::nullopt;
    return *parsed;
}
}  // namespace edges

// Puts the object's location into the error, so messages built in member functions need no
// relabelling. The static checks have no label at hand and rely on their caller for that.
StorageError PagedEdgeReader::corrupt(std::string detail) const {
    return StorageError::corrupted(label(), std::move(detail));
}

StorageError PagedEdgeReader::relabel(StorageError e) const { return edges::name_object(std::move(e), label()); }

// The steps build on each other: the trailer gives the footer length, the footer gives the section
// table, and the section table decides whether the object is ranged. The reader stays mutable
// until the last line and is handed out as const only after the checks have passed, so a failed
// open leaves no half-built reader behind.
StorageResult<std::shared_ptr<const PagedEdgeReader>> PagedEdgeReader::open(std::shared_ptr<const ByteSource> source,
                                                                           EdgePageCache pages) {
    // The constructor is private, which rules out make_shared, so the object is created with new
    // and handed to the shared_ptr at once.
    std::shared_ptr<PagedEdgeReader> r(new PagedEdgeReader(std::move(source)));
    r->pages_ = std::move(pages);
    const uint64_t size = r->source_->size();
    // Runs before the first fetch, so an object below 84 bytes is rejected without a read.
    if (size < paged_edges::kMinObject) return err(r->corrupt("edge SST too small: " + u(size) + " bytes"));
    // The tail is read before the footer length is known, in the hope that it holds the complete
    // footer and saves a request. An object of 1000 bytes gets the tail [0, 1000), which overlaps
    // the header read.
    const uint64_t tail_len = std::min(size, paged_edges::kTailRead);
    SharedBytes head = KORVEL_TRY(r->fetch_range(0, edges::kHeaderSize));
    SharedBytes tail = KORVEL_TRY(r->fetch_range(size - tail_len, size));
    r->header_ = RELABEL_TRY(*r, EdgeSstHeader::parse(head.view()));
    const uint32_t footer_len = RELABEL_TRY(*r, EdgeSstFooter::read_trailer(tail.view()));
    // Must come before size - footer_len is computed below, since an oversized length would wrap
    // the unsigned subtraction.
    if (footer_len > size)
        return err(r->corrupt("footer_len " + u(footer_len) + " exceeds object size " + u(size)));
    // The length comes from the object itself, so this bounds how much a damaged trailer can make
    // the reader fetch.
    if (footer_len > paged_edges::kMaxFooter)
        return err(r->corrupt("footer_len " + u(footer_len) + " exceeds defensive limit 16777216"));
    // With a 10000-byte object the tail holds 4096 bytes. A footer of 300 bytes is cut from it at
    // 3796, while one of 5000 bytes needs a second fetch of [5000, 10000).
    SharedBytes footer_bytes = footer_len <= tail.size() ? tail.slice(tail.size() - footer_len, footer_len)
                                                         : KORVEL_TRY(r->fetch_range(size - footer_len, size));
    r->footer_ = RELABEL_TRY(*r, EdgeSstFooter::decode(size, footer_bytes.view()));
    // Needed before check_sections, which multiplies by the width to test the length of the
    // offsets section.
    r->width_ = KORVEL_TRY(edges::parse_offsets_bits(r->footer_.offsets_bits));
    r->ranged_ = RELABEL_TRY(*r, check_sections(r->footer_, r->header_.flags, r->header_.format_minor, r->width_));
    if (r->ranged_) {
        // The directory cannot be read page by page, because page reads depend on it. It is
        // fetched whole and checked against its hash in the footer entry, and it must be installed
        // before open_ranged runs.
        const EdgeSectionEntry* dir = RELABEL_TRY(*r, r->require_section(edges::kPageChecksums));
        SharedBytes dir_bytes = KORVEL_TRY(r->fetch_verified_section(*dir));
        if (r->page_checksums_) return err(inv("edge page checksum directory installed twice"));
        r->page_checksums_ = RELABEL_TRY(*r, edges::decode_page_checksums(dir_bytes.view(), r->footer_.entries));
    }
    // A binding is optional: none is accepted, one is verified, and more than one is an error.
    // This happens for older tables too, since it needs only the whole-section hash and no page
    // checksums.
    std::vector<const EdgeSectionEntry*> bindings;
    for (const EdgeSectionEntry& e : r->footer_.entries)
        if (e.kind == edges::kIdentityBinding) bindings.push_back(&e);
    if (bindings.size() > 1) return err(r->corrupt("edge SST contains duplicate identity bindings"));
    if (bindings.size() == 1) {
        const EdgeSectionEntry& e = *bindings[0];
        if (!e.name.empty() || e.compression != 0)
            return err(r->corrupt("edge SST identity binding must be unnamed and uncompressed"));
        SharedBytes b = KORVEL_TRY(r->fetch_verified_section(e));
        EdgeSstBinding binding = RELABEL_TRY(*r, edges::check_binding(b.view()));
        // Ties the raw header bytes and the section table to the binding, together with the UUID
        // from the object's path. That last argument is none when the path does not have the
        // expected form.
        RELABEL_TRY(*r, edges::verify_binding(binding, head.view(), r->footer_.entries,
                                              edges::path_uuid(r->label())));
    }
    // Comes last because the boundary rows are read through the page checksums and decoded with
    // width_, both set above.
    if (r->ranged_) KORVEL_TRY(r->open_ranged());
    return std::shared_ptr<const PagedEdgeReader>(std::move(r));
}

// Preloads whichever key index is small enough, then reads the first and last rows of the
// fixed-width sections and compares them with the footer. This catches a footer that disagrees
// with its sections without reading them in full.
StorageResult<void> PagedEdgeReader::open_ranged() {
    const EdgeSstFooter& f = footer_;
    if (const EdgeSectionEntry* fence = f.find(edges::kFenceIndex)) {
        // A fence above the limit is not an error: fence_ stays empty and open goes on. The key
        // ids are not preloaded in that case either, as they are considered only when the table
        // has no fence section.
        if (fence->length <= paged_edges::kFencePreload) {
            SharedBytes b = KORVEL_TRY(fetch_verified_section(*fence));
            FenceIndex decoded = RELABEL_TRY(*this, FenceIndex::decode(b.view()));
            RELABEL_TRY(*this, check_fence_index(decoded, f.key_count, f.min_key));
            fence_ = std::move(decoded);
        }
    } else {
        const EdgeSectionEntry* ids = RELABEL_TRY(*this, require_section(edges::kKeyIds));
        if (ids->length <= paged_edges::kKeyIdPreload) {
            SharedBytes b = KORVEL_TRY(fetch_verified_section(*ids));
            // Checked before it is stored, so unfenced_key_ids_ holds only strictly increasing
            // keys whose ends match the footer.
            RELABEL_TRY(*this, check_key_ids(b.view(), f));
            unfenced_key_ids_ = std::move(b);
        }
    }
    const uint64_t k = f.key_count, w = width_;
    const EdgeSectionEntry* offsets = RELABEL_TRY(*this, require_section(edges::kOffsets));
    const EdgeSectionEntry* ordinals = RELABEL_TRY(*this, require_section(edges::kEdgeOrdinals));
    // Rearranged from k * w + w <= UINT64_MAX so that the test itself cannot overflow. The ordinal
    // test below does the same with a row size of 8.
    if (k > (UINT64_MAX - w) / w) return err(inv("last offset position overflows u64"));
    if (k > (UINT64_MAX - 8) / 8) return err(inv("last ordinal position overflows u64"));
    // Offsets and ordinals hold k + 1 rows, row k being the closing sentinel. With k = 2 and w = 3
    // the last offset is at [6, 9) and the last ordinal at [16, 24). With k = 0 the first and last
    // row are the same, so the checks below then require an empty partners section and an edge
    // count of 0.
    std::vector<SharedBytes> rows = KORVEL_TRY(read_section_pages_joined(
        {{offsets, 0, w}, {offsets, k * w, k * w + w}, {ordinals, 0, 8}, {ordinals, k * 8, k * 8 + 8}}));
    const SharedBytes &o0 = rows[0], &o1 = rows[1], &e0 = rows[2], &e1 = rows[3];
    const EdgeSectionEntry* partners = RELABEL_TRY(*this, require_section(edges::kPartners));
    if (KORVEL_TRY(read_offset_row(o0.view(), 0, width_)) != 0 ||
        KORVEL_TRY(read_offset_row(o1.view(), 0, width_)) != partners->length)
        return err(corrupt("offset sentinels do not span the complete partners section"));
    if (KORVEL_TRY(read_u64_row(e0.view())) != 0 || KORVEL_TRY(read_u64_row(e1.view())) != f.edge_count)
        return err(corrupt("edge ordinal sentinels do not span footer.edge_count"));
    // An empty table has no key row to compare, and k - 1 would wrap around.
    if (k != 0) {
        const EdgeSectionEntry* ids = RELABEL_TRY(*this, require_section(edges::kKeyIds));
        if (k - 1 > UINT64_MAX / 16) return err(inv("last key position overflows u64"));
        // The last key is row k - 1, as this section has no sentinel row. For k = 3 it is read
        // from [32, 48).
        std::vector<SharedBytes> ends = KORVEL_TRY(read_section_pages_joined({{ids, 0, 16}, {ids, (k - 1) * 16, k * 16}}));
        const SharedBytes &first = ends[0], &last = ends[1];
        if (std::memcmp(first.data(), f.min_key.data(), 16) != 0 || std::memcmp(last.data(), f.max_key.data(), 16) != 0)
            return err(corrupt("key_id sentinels disagree with footer min/max"));
    }
    return {};
}

// Works on the footer and header values alone and reads no section bytes. The result tells open
// whether the table is ranged; a false result is still a valid table, just an older one.
StorageResult<bool> PagedEdgeReader::check_sections(const EdgeSstFooter& f, uint32_t flags, uint8_t minor,
                                                    unsigned width) {
    // After this loop each of the four kinds is known to occur exactly once, which is why the code
    // below uses the result of find for them without a null test.
    for (uint16_t kind : {edges::kKeyIds, edges::kOffsets, edges::kPartners, edges::kPerEdgeLsn}) {
        const size_t c = f.count(kind);
        if (c == 0) return err(edges::corrupt("edge SST missing mandatory section kind 0x" + hex(kind, 4)));
        if (c > 1) return err(edges::corrupt("edge SST contains duplicate section kind 0x" + hex(kind, 4)));
        const uint8_t codec = f.find(kind)->compression;
        if (codec != 0)
            return err(edges::corrupt("topology section kind 0x" + hex(kind, 4) + " uses unsupported codec " + u(codec)));
    }
    // Keeps key_count * 16 within 64 bits, since 2^60 * 16 is already 2^64. It also covers the
    // (key_count + 1) * 8 used for the ordinals.
    if (f.key_count >= (1ull << 60)) return err(inv("key_ids length overflows u64"));
    const uint64_t key_len = f.find(edges::kKeyIds)->length;
    if (key_len != f.key_count * 16)
        return err(edges::corrupt("key_ids length " + u(key_len) + " != key_count*16 (" + u(f.key_count * 16) + ")"));
    // One row more than there are keys, for the closing sentinel: 4 keys at width 3 need 15 bytes.
    const uint64_t off_len = f.find(edges::kOffsets)->length, off_want = (f.key_count + 1) * width;
    if (off_len != off_want)
        return err(edges::corrupt("offsets length " + u(off_len) + " != (key_count+1)*" + u(width) + " (" +
                                  u(off_want) + ")"));
    if (f.edge_count >= (1ull << 61)) return err(inv("per-edge LSN length overflows u64"));
    const uint64_t lsn_len = f.find(edges::kPerEdgeLsn)->length;
    if (lsn_len != f.edge_count * 8)
        return err(edges::corrupt("per_edge_lsn length " + u(lsn_len) + " != edge_count*8 (" + u(f.edge_count * 8) + ")"));
    // Each key has at least one edge, so a table cannot hold more keys than edges.
    if (f.key_count > f.edge_count)
        return err(edges::corrupt("key_count " + u(f.key_count) + " exceeds edge_count " + u(f.edge_count)));
    // These kinds may be absent here, but a second copy would make find ambiguous.
    for (uint16_t kind : {edges::kTombstones, edges::kFenceIndex, edges::kEdgeOrdinals, edges::kPageChecksums})
        if (f.count(kind) > 1)
            return err(edges::corrupt("edge SST contains duplicate section kind 0x" + hex(kind, 4)));
    const EdgeSectionEntry* tomb = f.find(edges::kTombstones);
    // Rejects both mismatches: a flag without its section, which would hide missing deletions, and
    // a section without its flag.
    if ((tomb != nullptr) != ((flags & edges::kHasTombstones) != 0))
        return err(edges::corrupt("HAS_TOMBSTONES flag and tombstone section presence disagree"));
    if (tomb) {
        if (tomb->compression != 0) return err(edges::corrupt("tombstone section must be uncompressed"));
        // Rounds up without adding 7 first, so a very large count cannot overflow. 8 edges need 1
        // byte and 9 need 2.
        const uint64_t want = f.edge_count / 8 + (f.edge_count % 8 ? 1 : 0);
        if (tomb->length != want)
            return err(edges::corrupt("tombstone length " + u(tomb->length) + " != ceil(edge_count/8) (" + u(want) + ")"));
    }
    if (const EdgeSectionEntry* e = f.find(edges::kFenceIndex); e && e->compression != 0)
        return err(edges::corrupt("fence index must be uncompressed"));
    const EdgeSectionEntry* ord = f.find(edges::kEdgeOrdinals);
    if (ord) {
        if (ord->compression != 0) return err(edges::corrupt("edge ordinal section must be uncompressed"));
        const uint64_t want = (f.key_count + 1) * 8;
        if (ord->length != want)
            return err(edges::corrupt("edge ordinal length " + u(ord->length) + " != (key_count+1)*8 (" + u(want) + ")"));
    }
    const EdgeSectionEntry* dir = f.find(edges::kPageChecksums);
    if (dir) {
        if (!dir->name.empty() || dir->compression != 0)
            return err(edges::corrupt("page checksum directory must be unnamed and uncompressed"));
        // open fetches this section whole, so its size is limited here before that read.
        if (dir->length > edges::kMaxPageDirectoryLen)
            return err(edges::corrupt("page checksum directory length " + u(dir->length) + " exceeds limit 67108864"));
    }
    // Ordinals and a directory found in an older table have been validated above, but they do not
    // make it ranged. From minor version 2 on both are mandatory.
    if (minor < 2) return false;
    if (!ord) return err(edges::corrupt("edge SST v1.2 is missing its edge ordinal section"));
    if (!dir) return err(edges::corrupt("edge SST v1.2 is missing its page checksum directory"));
    return true;
}

// Absence is a success with a null pointer, so callers must test the pointer as well as the
// result. Only a duplicate is an error.
StorageResult<const EdgeSectionEntry*> PagedEdgeReader::optional_section(uint16_t kind) const {
    const size_t c = footer_.count(kind);
    if (c > 1) return err(corrupt("edge SST contains duplicate section kind 0x" + hex(kind, 4)));
    return footer_.find(kind);
}

StorageResult<const EdgeSectionEntry*> PagedEdgeReader::require_section(uint16_t kind) const {
    const EdgeSectionEntry* e = KORVEL_TRY(optional_section(kind));
    if (!e) return err(corrupt("edge SST missing mandatory section kind 0x" + hex(kind, 4)));
    return e;
}

// Offsets are relative to the object. An empty range returns without touching the source, and a
// short answer from the source is an error, so callers can index the result up to end - start.
StorageResult<SharedBytes> PagedEdgeReader::fetch_range(uint64_t start, uint64_t end) const {
    if (end < start || end > source_->size())
        return err(corrupt("requested range [" + u(start) + ", " + u(end) + ") outside object size " + u(source_->size())));
    if (start == end) return SharedBytes();
    SharedBytes got = KORVEL_TRY(source_->read_range(start, end));
    if (got.size() != end - start)
        return err(corrupt("range layer returned " + u(got.size()) + " bytes for a " + u(end - start) + "-byte range"));
    return got;
}

// Hashes the section as one piece and needs no page directory, which lets open use it before the
// directory exists. The price is that the section is read in full.
StorageResult<SharedBytes> PagedEdgeReader::fetch_verified_section(const EdgeSectionEntry& e) const {
    if (e.length > UINT64_MAX - e.offset) return err(corrupt("section offset+length overflows u64"));
    SharedBytes b = KORVEL_TRY(fetch_range(e.offset, e.offset + e.length));
    if (XXH3_64bits(b.data(), b.size()) != e.xxh3)
        return err(corrupt("section '" + e.name + "' (kind 0x" + hex(e.kind, 4) + ") xxhash mismatch"));
    return b;
}

// Widens the range to whole pages, counted from the start of the section and not of the object.
// With 4096-byte pages and a section of 10000 bytes, [5000, 9000) touches pages 1 and 2 and gives
// the window [4096, 10000), cut short at the section end.
StorageResult<PagedEdgeReader::PageWindow> PagedEdgeReader::plan_window(const EdgeSectionEntry& e, uint64_t start,
                                                                        uint64_t end) const {
    const uint64_t len = e.length;
    if (end < start || end > len)
        return err(corrupt("relative section range [" + u(start) + ", " + u(end) + ") outside '" + e.name +
                           "' length " + u(len)));
    PageWindow w{&e, start, end};
    // An empty range succeeds even without page checksums and leaves record null. Callers must
    // handle start == end before they pass the window to verify_window or cached_window.
    if (start == end) return w;
    if (!page_checksums_)
        return err(corrupt("partial edge section read refused because this wire version has no page checksums"));
    w.record = page_checksums_->find(e.offset, e.length);
    if (!w.record)
        return err(corrupt("page checksum directory does not cover section '" + e.name + "' kind 0x" + hex(e.kind, 4)));
    const uint64_t P = page_checksums_->page_size;
    w.first = start / P;
    // The end is exclusive, hence the - 1: a read of [0, 4096) with 4096-byte pages stays in page
    // 0 and does not pull in page 1.
    w.last = (end - 1) / P;
    if (w.first > UINT64_MAX / P) return err(corrupt("page-aligned section start overflows u64"));
    if (w.last + 1 > UINT64_MAX / P) return err(corrupt("page-aligned section end overflows u64"));
    w.win_start = w.first * P;
    w.win_end = std::min(len, (w.last + 1) * P);
    // With these two tests callers can add e.offset to the window bounds without checking for
    // overflow again.
    if (e.offset > UINT64_MAX - w.win_start) return err(corrupt("section page start overflows u64"));
    if (e.offset > UINT64_MAX - w.win_end) return err(corrupt("section page end overflows u64"));
    return w;
}

// Expects a window that starts exactly at win_start. A damaged page fails the read even if the
// damaged byte lies outside the requested range, because the hash covers the page as a whole.
StorageResult<SharedBytes> PagedEdgeReader::verify_window(const PageWindow& w, const SharedBytes& window) const {
    const EdgeSectionEntry& e = *w.entry;
    const uint64_t P = page_checksums_->page_size;
    for (uint64_t p = w.first; p <= w.last; ++p) {
        if (p >= w.record->pages.size())
            return err(corrupt("page checksum " + u(p) + " missing for section kind 0x" + hex(e.kind, 4)));
        // Turns page bounds into positions inside the window. The final page of a section may be
        // short, so its end is clipped to the section length, which is also the span that was
        // hashed.
        const uint64_t a = p * P - w.win_start, b = std::min(e.length, (p + 1) * P) - w.win_start;
        if (b > window.size() || a > b) return err(corrupt("verified section page is truncated"));
        if (XXH3_64bits(window.data() + a, b - a) != w.record->pages[p])
            return err(corrupt("section '" + e.name + "' kind 0x" + hex(e.kind, 4) + " page " + u(p) +
                               " xxhash mismatch"));
    }
    // Drops the alignment padding. For the range [5000, 9000) in the window [4096, 10000) this is
    // 4000 bytes from position 904.
    return window.slice(w.start - w.win_start, w.end - w.start);
}

std::optional<uint64_t> PagedEdgeReader::page_position(uint64_t tag, uint64_t offset) const {
    // An offset that reaches into the tag bits would collide with pieces of another kind, so it
    // gets no position and is simply not cached.
    if (!pages_ || offset >> paged_edges::kTagShift != 0) return std::nullopt;
    return tag << paged_edges::kTagShift | offset;
}

// A position exists only when page_position found a cache, so pages_ needs no null test here or in
// remember.
std::shared_ptr<const void> PagedEdgeReader::cached(std::optional<uint64_t> position) const {
    if (!position) return nullptr;
    return pages_->find(*position);
}

void PagedEdgeReader::remember(std::optional<uint64_t> position, std::shared_ptr<const void> piece,
                               uint64_t bytes) const {
    if (position) pages_->keep(*position, std::move(piece), bytes);
}

// All or nothing: one missing page makes the window a miss, and the caller fetches it in full. No
// hash is computed, because pages enter the cache only after verify_window has accepted them.
std::optional<SharedBytes> PagedEdgeReader::cached_window(const PageWindow& w) const {
    if (!pages_) return std::nullopt;
    const uint64_t P = page_checksums_->page_size;
    std::vector<std::shared_ptr<const SharedBytes>> parts;
    for (uint64_t p = w.first; p <= w.last; ++p) {
        // The cast has no runtime check. It relies on positions with this tag holding nothing but
        // SharedBytes, as remember_pages stores them.
        auto part = std::static_pointer_cast<const SharedBytes>(
            cached(page_position(paged_edges::kVerifiedPage, w.entry->offset + p * P)));
        if (!part) return std::nullopt;
        parts.push_back(std::move(part));
    }
    const uint64_t from = w.start - w.win_start, len = w.end - w.start;
    if (parts.size() == 1) {
        // A cached piece too short for the request counts as a miss, so the caller falls back to
        // reading the source.
        if (from + len > parts[0]->size()) return std::nullopt;
        return parts[0]->slice(from, len);
    }
    std::string joined;
    joined.reserve(w.win_end - w.win_start);
    for (const auto& part : parts) joined += part->view();
    if (from + len > joined.size()) return std::nullopt;
    return SharedBytes(std::move(joined)).slice(from, len);
}

// Call this only after verify_window has succeeded for the same window, since later hits are
// returned unhashed. The positions must be formed exactly as in cached_window or the pages would
// not be found again.
void PagedEdgeReader::remember_pages(const PageWindow& w, const SharedBytes& window) const {
    if (!pages_) return;
    const uint64_t P = page_checksums_->page_size;
    for (uint64_t p = w.first; p <= w.last; ++p) {
        const uint64_t a = p * P - w.win_start, b = std::min(w.entry->length, (p + 1) * P) - w.win_start;
        if (b > window.size() || a > b) return;
        // A copy, so the entry never holds on to a larger buffer of the range cache.
        auto page = std::make_shared<const SharedBytes>(std::string(window.view().substr(a, b - a)));
        remember(page_position(paged_edges::kVerifiedPage, w.entry->offset + p * P), std::move(page), 64 + (b - a));
    }
}

StorageResult<SharedBytes> PagedEdgeReader::read_section_pages(const EdgeSectionEntry& e, uint64_t start,
                                                               uint64_t end) const {
    return read_pages(e, start, end, true);
}

// With keep false the read still uses pages that are already cached, but adds none of its own.
StorageResult<SharedBytes> PagedEdgeReader::read_pages(const EdgeSectionEntry& e, uint64_t start, uint64_t end,
                                                       bool keep) const {
    PageWindow w = KORVEL_TRY(plan_window(e, start, end));
    if (start == end) return SharedBytes();
    if (auto hit = cached_window(w)) return *hit;
    SharedBytes window = KORVEL_TRY(fetch_range(e.offset + w.win_start, e.offset + w.win_end));
    SharedBytes out = KORVEL_TRY(verify_window(w, window));
    if (keep) remember_pages(w, window);
    return out;
}

StorageResult<std::vector<SharedBytes>> PagedEdgeReader::read_section_pages_joined(
    const std::vector<SectionRange>& reads) const {
    // One request for all windows, so the range cache may fetch them concurrently; each window is
    // then verified in request order and the first failure is returned.
    std::vector<PageWindow> plans;
    // Holds the misses only, while plans and hits have one element per request. The last loop
    // matches them up again.
    std::vector<ByteRange> ranges;
    std::vector<std::optional<SharedBytes>> hits;
    for (const SectionRange& r : reads) {
        plans.push_back(KORVEL_TRY(plan_window(*r.entry, r.start, r.end)));
        const PageWindow& w = plans.back();
        hits.push_back(w.start == w.end ? std::nullopt : cached_window(w));
        if (w.start == w.end || hits.back()) continue;
        const uint64_t a = r.entry->offset + w.win_start, b = r.entry->offset + w.win_end;
        // read_all is called directly, without the bounds test in fetch_range, so it is repeated
        // here.
        if (b > source_->size())
            return err(corrupt("requested range [" + u(a) + ", " + u(b) + ") outside object size " + u(source_->size())));
        ranges.push_back(ByteRange{a, b});
    }
    std::vector<SharedBytes> fetched;
    if (!ranges.empty()) fetched = KORVEL_TRY(source_->read_all(ranges));
    // Makes the index next in the loop below valid: it moves once per miss, and there are as many
    // buffers as misses.
    if (fetched.size() != ranges.size()) return err(inv("range layer returned " + u(fetched.size()) + " buffers for " + u(ranges.size()) + " ranges"));
    std::vector<SharedBytes> out;
    size_t next = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
        const PageWindow& w = plans[i];
        if (w.start == w.end) {
            out.emplace_back();
            continue;
        }
        if (hits[i]) {
            out.push_back(std::move(*hits[i]));
            continue;
        }
        // Empty and cached requests consume no buffer. If request 0 is empty, 1 is cached, and 2
        // and 3 are misses, then fetched[0] belongs to request 2 and fetched[1] to request 3.
        const SharedBytes& got = fetched[next++];
        const uint64_t want = w.win_end - w.win_start;
        if (got.size() != want)
            return err(corrupt("range layer returned " + u(got.size()) + " bytes for a " + u(want) + "-byte range"));
        out.push_back(KORVEL_TRY(verify_window(w, got)));
        remember_pages(w, got);
    }
    return out;
}

// The lock is held during the load, so concurrent first callers wait instead of each fetching the
// object. whole_ is set only on success. Errors from fetch_range already carry the label, so only
// those of the inner open are relabelled.
StorageResult<std::shared_ptr<const EdgeSstReader>> PagedEdgeReader::whole_reader() const {
    std::lock_guard<std::mutex> lock(whole_mu_);
    if (whole_) return whole_;
    SharedBytes all = KORVEL_TRY(fetch_range(0, source_->size()));
    auto opened = EdgeSstReader::open(std::move(all));
    if (!opened) return err(relabel(std::move(opened).error()));
    whole_ = *opened;
    return whole_;
}

// Entry i must describe key row i * stride by its byte position. 10 keys with stride 4 need 3
// entries, at positions 0, 64 and 128.
StorageResult<void> PagedEdgeReader::check_fence_index(const FenceIndex& fence, uint64_t k, const edges::Key16& min_key) {
    const auto& e = fence.entries;
    if (k == 0) {
        if (!e.empty()) return err(edges::corrupt("empty SST has a non-empty fence index"));
        return {};
    }
    if (fence.stride == 0 || e.empty()) return err(edges::corrupt("non-empty fence index has zero stride or no entries"));
    const uint64_t want = k / fence.stride + (k % fence.stride ? 1 : 0);
    if (e.size() != want)
        return err(edges::corrupt("fence entry count " + u(e.size()) + " != ceil(key_count/stride) (" + u(want) + ")"));
    if (e[0].position != 0) return err(edges::corrupt("fence entry 0 offset " + u(e[0].position) + " != expected 0"));
    for (uint64_t i = 1; i < e.size(); ++i) {
        // The first test keeps stride * i from wrapping, and only then is the product compared
        // with the limit for the multiplication by 16.
        if (i > UINT64_MAX / fence.stride || fence.stride * i > UINT64_MAX / 16) return err(inv("fence offset overflows u64"));
        const uint64_t expect = fence.stride * i * 16;
        if (e[i].position != expect)
            return err(edges::corrupt("fence entry " + u(i) + " offset " + u(e[i].position) + " != expected " + u(expect)));
        // Equal neighbours are rejected too, as keys are unique within a table.
        if (!(e[i].key > e[i - 1].key)) return err(edges::corrupt("fence keys are not strictly increasing"));
    }
    if (e[0].key.bytes != min_key) return err(edges::corrupt("first fence key disagrees with footer min_key_id"));
    return {};
}

// Scans the complete array, so its cost grows with the key count. With a single key the loop does
// not run and both end tests compare the same row.
StorageResult<void> PagedEdgeReader::check_key_ids(std::string_view ids, const EdgeSstFooter& f) {
    const uint64_t k = f.key_count;
    if (k > UINT64_MAX / 16) return err(inv("unfenced key array length does not fit usize"));
    if (ids.size() != k * 16) return err(edges::corrupt("unfenced key array has unexpected length"));
    if (k == 0) return {};
    for (uint64_t i = 1; i < k; ++i)
        if (std::memcmp(ids.data() + (i - 1) * 16, ids.data() + i * 16, 16) >= 0)
            return err(edges::corrupt("key_ids are not strictly increasing"));
    if (std::memcmp(ids.data(), f.min_key.data(), 16) != 0 ||
        std::memcmp(ids.data() + (k - 1) * 16, f.max_key.data(), 16) != 0)
        return err(edges::corrupt("key_ids endpoints disagree with footer min/max"));
    return {};
}

// Checks key rows [a, b) lying between two fences. a has to be the first row of a fence interval:
// with stride 4, a = 8 selects entry 2, whose key must equal the first row.
StorageResult<void> PagedEdgeReader::check_key_window(std::string_view w, uint64_t a, uint64_t b,
                                                      const FenceIndex& fence) {
    const uint64_t want = (b - a) * 16;
    if (w.size() != want || want == 0)
        return err(edges::corrupt("key window length " + u(w.size()) + " != expected " + u(want)));
    const uint64_t n = w.size() / 16;
    for (uint64_t i = 1; i < n; ++i)
        if (std::memcmp(w.data() + (i - 1) * 16, w.data() + i * 16, 16) >= 0)
            return err(edges::corrupt("key window is not strictly increasing"));
    // A zero stride maps to an index beyond any entry, so it ends in the mismatch error and not in
    // a division by zero.
    const uint64_t j = fence.stride == 0 ? UINT64_MAX : a / fence.stride;
    if (j >= fence.entries.size() || std::memcmp(w.data(), fence.entries[j].key.bytes.data(), 16) != 0)
        return err(edges::corrupt("key window first row disagrees with fence"));
    // The last row must stay below the next fence key. The final interval has no next fence and
    // skips this test.
    if (j + 1 < fence.entries.size() && std::memcmp(w.data() + (n - 1) * 16, fence.entries[j + 1].key.bytes.data(), 16) >= 0)
        return err(edges::corrupt("key window crosses its next fence"));
    return {};
}

// d is the degree and n the encoded length. Exceeding the configured memory cap is reported as an
// invariant error, since the data may be valid; an encoded length above the legal maximum is
// reported as corruption.
StorageResult<void> PagedEdgeReader::partner_block_limit(uint64_t d, uint64_t n) {
    if (d >= (1ull << 60)) return err(inv("decoded partner block size overflows usize"));
    const uint64_t cap = KORVEL_TRY(edges::decode_max_bytes());
    if (d * 16 > cap)
        return err(inv("decoded partner block requires " + u(d * 16) + " bytes, above " +
                       std::string(edges::kDecodeMaxBytesVar) + "=" + u(cap) + "; use paged expansion"));
    // Still needed after the 2^60 test above: that one protects d * 16, but a degree just under
    // 2^60 times 18 no longer fits in 64 bits.
    if (d > (UINT64_MAX - 11) / 18) return err(inv("maximum partner block wire length overflows u64"));
    // For a degree of 2 the longest accepted block is 47 bytes.
    const uint64_t max = 18 * d + 11;
    if (n > max)
        return err(edges::corrupt("partner block length " + u(n) + " exceeds legal maximum " + u(max) + " for degree " + u(d)));
    return {};
}

// cursor is a byte position, not a row number: row 2 at width 3 starts at 6. It is compared with
// the size first, so the subtraction after it cannot wrap.
StorageResult<uint64_t> PagedEdgeReader::read_offset_row(std::string_view b, uint64_t cursor, unsigned width) {
    if (cursor > b.size() || b.size() - cursor < width)
        return err(inv("offset read out of bounds: cursor=" + u(cursor) + " need=" + u(width) + " len=" + u(b.size())));
    return le::load_n(b.data() + cursor, width);
}

StorageResult<uint64_t> PagedEdgeReader::read_u64_row(std::string_view b) {
    if (b.size() < 8) return err(inv("u64 row truncated"));
    return le::load_n(b.data(), 8);
}

// Returns only the second value, bytes 8 to 15. The first is required to be present but is not
// decoded.
StorageResult<uint64_t> PagedEdgeReader::read_u64_pair(std::string_view b) {
    if (b.size() < 8) return err(inv("u64 pair truncated"));
    if (b.size() < 16) return err(inv("u64 row truncated"));
    return le::load_n(b.data() + 8, 8);
}

}  // namespace korvel
