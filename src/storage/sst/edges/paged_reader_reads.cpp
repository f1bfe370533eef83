// Key probes, edge metadata, point lookups and property rows of the ranged edge reader.
#include <cstring>
#include <map>

#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/sst/edges/paged_reader_internal.h"

namespace korvel {

namespace {
std::string u(uint64_t v) { return std::to_string(v); }
// In the readers below, inv reports offset arithmetic that would wrap, while corrupt reports
// stored bytes that contradict each other or the footer.
StorageError inv(std::string m) { return StorageError::invariant(m); }
using edges::hex;
}  // namespace

// Returns the key's ordinal in the sorted id section, by the cheapest route at hand: ids already
// in memory, then a fence that narrows the search to one window, then a binary search that reads
// single rows. No match is an empty optional, not an error. The routes need ids stored in
// ascending byte order.
StorageResult<std::optional<uint64_t>> PagedEdgeReader::find_key(const NodeId& key) const {
    using Opt = std::optional<uint64_t>;
    const EdgeSstFooter& f = footer_;
    // The zero count is tested first, so the footer's key bounds are not consulted when there are
    // no keys. A key outside the bounds is answered without a read.
    if (f.key_count == 0 || key.bytes < f.min_key || key.bytes > f.max_key) return Opt();
    if (unfenced_key_ids_) return edges::search_fixed16(unfenced_key_ids_->view(), key);
    const EdgeSectionEntry* ids = KORVEL_TRY(require_section(edges::kKeyIds));
    // With no fence there is nothing to narrow the range, so each step reads one 16-byte row. A
    // million keys take about 20 such reads.
    if (!fence_) {
        uint64_t lo = 0, hi = f.key_count;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            // Ids are 16 bytes wide, so an ordinal of 2^60 would make mid * 16 wrap to 0 and read
            // the wrong row.
            if (mid >= (1ull << 60)) return err(inv("remote key probe offset overflows u64"));
            SharedBytes row = KORVEL_TRY(read_section_pages(*ids, mid * 16, mid * 16 + 16));
            // The stored row is the left operand: a positive result means the row sorts after the
            // key, so the search goes on below mid. memcmp compares unsigned bytes, which has to
            // match the order the ids were stored in.
            const int c = std::memcmp(row.data(), key.bytes.data(), 16);
            if (c > 0) hi = mid;
            else if (c < 0) lo = mid + 1;
            else return Opt(mid);
        }
        return Opt();
    }
    // The fence turns the key into a half-open range of ordinals that could hold it. An empty
    // range proves the key absent without a read.
    auto [start, end] = FenceIndex::locate(fence_->entries, key, f.key_count);
    if (start >= end) return Opt();
    if (start >= (1ull << 60)) return err(inv("key window start overflows u64"));
    if (end >= (1ull << 60)) return err(inv("key window end overflows u64"));
    SharedBytes window = KORVEL_TRY(read_section_pages(*ids, start * 16, end * 16));
    // The window is checked against the fence before it is searched, so a window that disagrees
    // with it ends in an error and not in a false "not found".
    RELABEL_TRY(*this, check_key_window(window.view(), start, end, *fence_));
    auto hit = KORVEL_TRY(edges::search_fixed16(window.view(), key));
    if (!hit) return Opt();
    // The hit counts from the window's first row. With start 512 and a hit at 3, the key's ordinal
    // is 515.
    return Opt(start + *hit);
}

// Turns a key into the byte range of its partner block, the ordinal of its first edge and its
// degree. Both sections are read as row i and row i + 1, so the last key depends on one closing
// row behind it. read_edge_metadata and point_lookup build on the checks made here.
StorageResult<std::optional<KeyLocation>> PagedEdgeReader::probe_key(const NodeId& key) const {
    using Opt = std::optional<KeyLocation>;
    auto ord = KORVEL_TRY(find_key(key));
    if (!ord) return Opt();
    const uint64_t i = *ord, w = width_;
    const EdgeSectionEntry* offsets = KORVEL_TRY(require_section(edges::kOffsets));
    const EdgeSectionEntry* ordinals = KORVEL_TRY(require_section(edges::kEdgeOrdinals));
    // These guards cover the ends of both row pairs, since a wrapped end would ask for an
    // unrelated range.
    if (i > UINT64_MAX / w) return err(inv("offset row start overflows u64"));
    if (i * w > UINT64_MAX - 2 * w) return err(inv("offset row end overflows u64"));
    if (i >= (1ull << 61)) return err(inv("ordinal row start overflows u64"));
    if (i * 8 > UINT64_MAX - 16) return err(inv("ordinal row end overflows u64"));
    // Both pairs are asked for in one joined read. For i = 5 and a width of 4 that is offset bytes
    // 20 to 28 and ordinal bytes 40 to 56.
    std::vector<SharedBytes> pair =
        KORVEL_TRY(read_section_pages_joined({{offsets, i * w, i * w + 2 * w}, {ordinals, i * 8, i * 8 + 16}}));
    const SharedBytes &ow = pair[0], &ew = pair[1];
    const uint64_t start = KORVEL_TRY(read_offset_row(ow.view(), 0, width_));
    const uint64_t end = KORVEL_TRY(read_offset_row(ow.view(), w, width_));
    // An empty range is refused too: a key that is present must have a partner block.
    if (start >= end)
        return err(corrupt("key index " + u(i) + " has invalid partner range [" + u(start) + ", " + u(end) + ")"));
    const EdgeSectionEntry* partners = KORVEL_TRY(require_section(edges::kPartners));
    if (end > partners->length)
        return err(corrupt("partner range end " + u(end) + " exceeds section length " + u(partners->length)));
    const uint64_t first = KORVEL_TRY(read_u64_row(ew.view()));
    const uint64_t next = KORVEL_TRY(read_u64_pair(ew.view()));
    // Ordinals must rise strictly, so a key owns at least one edge, and must stay within the
    // footer's count. Rows 10 and 14 mean edges 10 to 13, a degree of 4.
    if (next <= first || next > footer_.edge_count)
        return err(corrupt("key index " + u(i) + " has invalid edge ordinal range [" + u(first) + ", " + u(next) + ")"));
    return Opt(KeyLocation{start, end, first, next - first});
}

// Returns the partners, LSNs and tombstone flags of one key, all indexed by position in the
// partner block. In ranged mode it locates the block, decodes it whole, then fetches the per-edge
// rows for the same run of ordinals. Otherwise the whole-file reader answers.
StorageResult<std::optional<KeyEdgeRows>> PagedEdgeReader::read_edge_metadata(const NodeId& key) const {
    using Opt = std::optional<KeyEdgeRows>;
    if (!ranged_) {
        auto whole = KORVEL_TRY(whole_reader());
        return whole->read_edge_rows(key);
    }
    auto loc = KORVEL_TRY(probe_key(key));
    if (!loc) return Opt();
    // This check needs only the degree and the block's byte length, so it runs before the block is
    // fetched and decoded.
    RELABEL_TRY(*this, partner_block_limit(loc->degree, loc->partner_end - loc->partner_start));
    const EdgeSectionEntry* partners = KORVEL_TRY(require_section(edges::kPartners));
    SharedBytes block = KORVEL_TRY(read_section_pages(*partners, loc->partner_start, loc->partner_end));
    const uint64_t cap = KORVEL_TRY(edges::decode_max_bytes());
    edges::DecodedBlock decoded = RELABEL_TRY(*this, edges::decode_partner_block(block.view(), 0, loc->degree, cap));
    // The decoder has to use up the block exactly. Leftover bytes mean that the offsets section
    // and the block disagree about where it ends.
    if (decoded.consumed != block.size())
        return err(corrupt("partner block consumed " + u(decoded.consumed) + " bytes, expected " + u(block.size())));
    if (loc->first_edge > UINT64_MAX - loc->degree) return err(inv("edge metadata range overflows u64"));
    const uint64_t e = loc->first_edge + loc->degree;
    const EdgeSectionEntry* lsn_entry = KORVEL_TRY(require_section(edges::kPerEdgeLsn));
    // An LSN takes 8 bytes, so 2^61 is the first ordinal whose byte offset would wrap.
    if (loc->first_edge >= (1ull << 61)) return err(inv("LSN byte start overflows u64"));
    if (e >= (1ull << 61)) return err(inv("LSN byte end overflows u64"));
    const EdgeSectionEntry* tomb = footer_.find(edges::kTombstones);
    if (tomb && e > UINT64_MAX - 7) return err(inv("tombstone end rounds past u64"));
    // Edges 13 to 18 (first_edge 13, degree 6, e = 19) need LSN bytes 104 to 152 and tombstone
    // bytes 1 to 3. The tombstone end is rounded up so that the last, partly used byte is
    // included.
    std::vector<SectionRange> reads = {{lsn_entry, loc->first_edge * 8, e * 8}};
    if (tomb) reads.push_back({tomb, loc->first_edge / 8, (e + 7) / 8});
    std::vector<SharedBytes> rows = KORVEL_TRY(read_section_pages_joined(reads));
    const SharedBytes& lsns = rows[0];
    const SharedBytes tbytes = tomb ? rows[1] : SharedBytes();
    // The loop below loads 8 bytes per edge without a bounds check, so the row count has to be
    // settled first.
    if (lsns.size() / 8 != loc->degree)
        return err(corrupt("decoded " + u(lsns.size() / 8) + " LSNs for degree " + u(loc->degree)));
    KeyEdgeRows out;
    out.first_edge = loc->first_edge;
    out.partners = std::move(decoded.partners);
    out.lsns.reserve(loc->degree);
    // Flags start at 0 and stay so when there is no tombstone section.
    out.tombstones.assign(loc->degree, 0);
    for (uint64_t j = 0; j < loc->degree; ++j) {
        out.lsns.push_back(le::load_n(lsns.data() + j * 8, 8));
        if (tomb) {
            // The tombstone slice begins at byte first_edge / 8, not at the first edge's own bit,
            // so the remainder has to be added. With first_edge 13 and j = 4, bit 9 is bit 1 of
            // the slice's second byte, which is edge 17.
            const uint64_t bit = loc->first_edge % 8 + j;
            out.tombstones[j] = (static_cast<uint8_t>(tbytes.data()[bit / 8]) >> (bit % 8)) & 1;
        }
    }
    return Opt(std::move(out));
}

// Answers the same question as point_lookup from the whole reader's section slices. It works in
// the same steps: key ordinal, partner block, position in the block, edge ordinal, then the LSN
// and tombstone at that ordinal.
StorageResult<std::optional<EdgePointRow>> PagedEdgeReader::whole_point_lookup(const NodeId& key,
                                                                               const NodeId& partner) const {
    using Opt = std::optional<EdgePointRow>;
    auto whole = KORVEL_TRY(whole_reader());
    auto ord = KORVEL_TRY(whole->find_key(key));
    if (!ord) return Opt();
    const uint64_t i = *ord, w = whole->offsets_width();
    std::string_view offsets = KORVEL_TRY(whole->section_slice(edges::kOffsets));
    const uint64_t start = KORVEL_TRY(whole->offset_at(offsets, i * w));
    const uint64_t end = KORVEL_TRY(whole->offset_at(offsets, (i + 1) * w));
    std::string_view partners = KORVEL_TRY(whole->section_slice(edges::kPartners));
    // Both conditions must hold before the substr below: a reversed range would wrap the length,
    // and a start past the end would throw.
    if (end < start || end > partners.size())
        return err(edges::corrupt("partner block bounds [" + u(start) + ", " + u(end) + ") exceed section length " +
                                  u(partners.size())));
    auto j = KORVEL_TRY(edges::probe_partner_block(partners.substr(start, end - start), partner));
    if (!j) return Opt();
    // The cumulative count at i is the ordinal of the key's first edge. With 40 there and the
    // partner at position 2, the edge is 42: its LSN is at bytes 336 to 344 and its tombstone is
    // bit 2 of byte 5.
    const uint64_t c = whole->cumulative()[i];
    if (c > UINT64_MAX - *j) return err(inv("edge point offset overflows usize"));
    const uint64_t p = c + *j;
    const uint64_t n = whole->footer().edge_count;
    // The ordinal is checked against the footer here, and against the actual length of each
    // section before that section is indexed.
    if (p >= n) return err(edges::corrupt("edge point offset " + u(p) + " exceeds edge_count " + u(n)));
    std::string_view lsns = KORVEL_TRY(whole->section_slice(edges::kPerEdgeLsn));
    if (p >= (1ull << 61)) return err(inv("edge LSN offset overflows usize"));
    if (p * 8 + 8 > lsns.size())
        return err(edges::corrupt("per-edge LSN row " + u(p) + " exceeds section length " + u(lsns.size())));
    EdgePointRow row{le::load_n(lsns.data() + p * 8, 8), p, false};
    if (whole->footer().find(edges::kTombstones)) {
        std::string_view tomb = KORVEL_TRY(whole->section_slice(edges::kTombstones));
        if (p / 8 >= tomb.size())
            return err(edges::corrupt("per-edge tombstone row " + u(p) + " exceeds section length " + u(tomb.size())));
        row.tombstone = (static_cast<uint8_t>(tomb[p / 8]) >> (p % 8)) & 1;
    }
    return Opt(row);
}

// Binary search over the 16-byte ids of a dense block, fetching only the pages it touches. s0 is
// the offset of the first id within the partners section, and the result is a position within the
// block. The ids must be in ascending byte order.
StorageResult<std::optional<uint64_t>> PagedEdgeReader::dense_partner_probe(const KeyLocation& loc, uint64_t s0,
                                                                            const NodeId& partner) const {
    using Opt = std::optional<uint64_t>;
    if (loc.degree >= (1ull << 60)) return err(inv("dense partner payload length overflows u64"));
    if (s0 > UINT64_MAX - loc.degree * 16) return err(inv("dense partner payload end overflows u64"));
    const uint64_t s1 = s0 + loc.degree * 16;
    // A dense payload is degree times 16 bytes and nothing else, so it must end exactly at the
    // block's end. With s0 = 100 and degree 3 that is 148.
    if (s1 != loc.partner_end)
        return err(corrupt("dense partner payload ends at " + u(s1) + ", expected " + u(loc.partner_end)));
    if (!page_checksums_) return err(corrupt("page checksum directory is not installed"));
    // Probes fetch in units of the checksum page, so neighbouring probes late in the search tend
    // to reuse a page already in the map.
    const uint64_t P = page_checksums_->page_size;
    const EdgeSectionEntry* partners = KORVEL_TRY(require_section(edges::kPartners));
    std::map<uint64_t, SharedBytes> pages;  // at most four pages, for this probe only
    auto page = [&](uint64_t g) -> StorageResult<SharedBytes> {
        if (auto it = pages.find(g); it != pages.end()) return it->second;
        if (g > UINT64_MAX / P) return err(inv("dense partner page start overflows u64"));
        const uint64_t a = g * P;
        if (a > UINT64_MAX - P) return err(inv("dense partner page end overflows u64"));
        // The section's last page is cut at the section's end and can be shorter than P, which is
        // why the code below tests pg.size() and not P.
        SharedBytes b = KORVEL_TRY(read_section_pages(*partners, a, std::min(a + P, partners->length)));
        // A full map is emptied outright; a page needed again is read again.
        if (pages.size() >= paged_edges::kDensePageMap) pages.clear();
        pages.emplace(g, b);
        return b;
    };
    uint64_t lo = 0, hi = loc.degree;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (mid >= (1ull << 60)) return err(inv("dense partner probe overflows u64"));
        if (s0 > UINT64_MAX - mid * 16) return err(inv("dense partner probe start overflows u64"));
        const uint64_t s = s0 + mid * 16;
        const uint64_t g = s / P;
        SharedBytes pg = KORVEL_TRY(page(g));
        // Offset of the id within its page. Pages are aligned to the section and ids to s0, so an
        // id can start near a page's end.
        const uint64_t o = s - g * P;
        if (o >= UINT64_MAX - 16) return err(inv("dense partner local end overflows usize"));
        char entry[16];
        if (o + 16 <= pg.size()) {
            std::memcpy(entry, pg.data() + o, 16);
        } else {
            // The id continues on the next page and is put together from two parts. With 4096-byte
            // pages and s = 4090, 6 bytes come from page 0 and 10 from the start of page 1.
            if (o > pg.size()) return err(corrupt("dense partner probe starts outside verified page"));
            const uint64_t t = pg.size() - o;
            if (t >= 16) return err(corrupt("dense partner page slice has inconsistent length"));
            std::memcpy(entry, pg.data() + o, t);
            if (g == UINT64_MAX) return err(inv("dense partner page index overflows u64"));
            if (g + 1 > UINT64_MAX / P) return err(inv("dense partner next page overflows u64"));
            if ((g + 1) * P > UINT64_MAX - P) return err(inv("dense partner next page end overflows u64"));
            SharedBytes next = KORVEL_TRY(page(g + 1));
            // The next page may be the short last one, so its size is tested before the copy.
            if (next.size() < 16 - t) return err(corrupt("dense partner probe is truncated across pages"));
            std::memcpy(entry + t, next.data(), 16 - t);
        }
        const int c = std::memcmp(entry, partner.bytes.data(), 16);
        if (c > 0) hi = mid;
        else if (c < 0) lo = mid + 1;
        else return Opt(mid);
    }
    return Opt();
}

// Finds one edge without decoding the key's rows. It reads the head of the partner block, lets the
// encoding tag pick the search, then reads a single LSN and a single tombstone byte. An absent key
// and an absent partner both give an empty optional.
StorageResult<std::optional<EdgePointRow>> PagedEdgeReader::point_lookup(const NodeId& key,
                                                                         const NodeId& partner) const {
    using Opt = std::optional<EdgePointRow>;
    if (!ranged_) return whole_point_lookup(key, partner);
    auto loc = KORVEL_TRY(probe_key(key));
    if (!loc) return Opt();
    const EdgeSectionEntry* partners = KORVEL_TRY(require_section(edges::kPartners));
    const uint64_t n = loc->partner_end - loc->partner_start;
    // Eleven bytes leave room for a ten-byte varint and the tag behind it. A shorter block is read
    // only up to its end, so the next block's bytes are not taken for this one's.
    SharedBytes head = KORVEL_TRY(read_section_pages(*partners, loc->partner_start, loc->partner_start + std::min<uint64_t>(n, 11)));
    edges::Varint d = RELABEL_TRY(*this, edges::read_varint(head.view(), 0));
    // The degree is stored twice, in the block and as the difference of two ordinals. The dense
    // search sizes its payload from the latter, so the two must agree first.
    if (d.value != loc->degree)
        return err(corrupt("partner block degree " + u(d.value) + " disagrees with ordinal delta " + u(loc->degree)));
    if (head.size() <= d.length) return err(corrupt("partner block is missing its encoding tag"));
    const uint8_t tag = static_cast<uint8_t>(head.data()[d.length]);
    std::optional<uint64_t> j;
    // A split block is searched as a whole, so it passes the size limit before it is read. The
    // dense branch fetches single pages and does not apply that limit.
    if (tag == edges::kTagSplit) {
        RELABEL_TRY(*this, partner_block_limit(loc->degree, n));
        SharedBytes block = KORVEL_TRY(read_section_pages(*partners, loc->partner_start, loc->partner_end));
        j = RELABEL_TRY(*this, edges::probe_partner_block(block.view(), partner));
    } else if (tag == edges::kTagDense) {
        if (loc->partner_start > UINT64_MAX - d.length - 1) return err(inv("dense partner payload start overflows u64"));
        // The payload follows the varint and the one-byte tag. With partner_start 200 and a
        // two-byte varint it begins at 203.
        j = KORVEL_TRY(dense_partner_probe(*loc, loc->partner_start + d.length + 1, partner));
    } else {
        return err(corrupt("unknown partner block tag 0x" + hex(tag, 2)));
    }
    if (!j) return Opt();
    // Both searches return a position within the block. One outside the degree would lead to
    // another key's edge below.
    if (*j >= loc->degree) return err(corrupt("partner search returned an index outside block degree"));
    if (loc->first_edge > UINT64_MAX - *j) return err(inv("edge ordinal overflows u64"));
    const uint64_t p = loc->first_edge + *j;
    if (p >= footer_.edge_count) return err(corrupt("edge ordinal exceeds footer edge_count"));
    const EdgeSectionEntry* lsn_entry = KORVEL_TRY(require_section(edges::kPerEdgeLsn));
    if (p >= (1ull << 61)) return err(inv("LSN row start overflows u64"));
    if (p * 8 > UINT64_MAX - 8) return err(inv("LSN row end overflows u64"));
    SharedBytes lsn = KORVEL_TRY(read_section_pages(*lsn_entry, p * 8, p * 8 + 8));
    EdgePointRow row{KORVEL_TRY(read_u64_row(lsn.view())), p, false};
    if (const EdgeSectionEntry* tomb = footer_.find(edges::kTombstones)) {
        // One byte holds the flag. Edge 19 is bit 3 of byte 2.
        SharedBytes t = KORVEL_TRY(read_section_pages(*tomb, p / 8, p / 8 + 1));
        row.tombstone = (static_cast<uint8_t>(t.data()[0]) >> (p % 8)) & 1;
    }
    return Opt(row);
}

// Returns the values of one property for the edge ordinals from start up to, but not including,
// end. An empty optional means there is no such column, while a null value is an empty entry
// within the rows. The range is checked before the name, so a bad range fails even for an unknown
// column.
StorageResult<std::optional<PropertyRows>> PagedEdgeReader::read_property_rows(std::string_view name, uint64_t start,
                                                                               uint64_t end) const {
    using Opt = std::optional<PropertyRows>;
    const uint64_t n = footer_.edge_count;
    if (end < start || end > n)
        return err(corrupt("property row range [" + u(start) + ", " + u(end) + ") exceeds edge_count " + u(n)));
    const EdgeSectionEntry* e = nullptr;
    for (const EdgeSectionEntry& c : footer_.entries)
        if (c.kind == edges::kProperty && c.name == name) {
            e = &c;
            break;
        }
    if (!e) return Opt();
    // Only the two paged encodings can be read by range. Any other is decoded in full through the
    // whole reader and then cut to the range.
    if (e->compression != edges::kPagesRaw && e->compression != edges::kPagesZstd) {
        auto whole = KORVEL_TRY(whole_reader());
        auto column = KORVEL_TRY(EdgePropertyPages::decode_stream(*whole, name));
        if (!column) return Opt();
        return Opt(PropertyRows(column->begin() + start, column->begin() + end));
    }
    // The column exists here, so an empty range gives an empty list, which callers can tell from a
    // missing column. The layout is not read for it.
    if (start == end) return Opt(PropertyRows());
    auto layout = KORVEL_TRY(property_layout(*e));
    // Rows are addressed by edge ordinal, so a column must hold exactly one row per edge.
    if (layout->total_rows != n)
        return err(corrupt("property stream '" + std::string(name) + "' rows " + u(layout->total_rows) +
                           " != edge_count " + u(n)));
    PropertyRows out;
    out.reserve(end - start);
    // Starts at the page that holds start and stops at the first page beginning at or after end.
    // If page_of finds no page, the loop does not run and the final size check reports it.
    for (size_t i = layout->page_of(start); i < layout->pages.size() && layout->pages[i].first_row < end; ++i) {
        const EdgePropertyPage& p = layout->pages[i];
        auto page = KORVEL_TRY(property_page(*e, p));
        // Bounds are made relative to the page. For rows 150 to 230, a page of 100 rows starting
        // at 100 gives 50 to 100, and the next one, starting at 200, gives 0 to 30.
        const uint64_t from = std::max(start, p.first_row) - p.first_row;
        const uint64_t to = std::min(end - p.first_row, uint64_t{p.row_count});
        for (uint64_t r = from; r < to && r < page->rows.size(); ++r) out.push_back(page->row(r));
    }
    if (out.size() != end - start) return err(corrupt("property pages did not cover the requested row range"));
    return Opt(std::move(out));
}

// Returns the checked page directory of a property section, from the cache if it is there. It is
// cached only after check_layout has accepted it, so a hit needs no new check.
StorageResult<std::shared_ptr<const PropertyLayout>> PagedEdgeReader::property_layout(const EdgeSectionEntry& e) const {
    const auto position = page_position(paged_edges::kPropertyDirectory, e.offset);
    // The cast checks nothing. The kind that is part of the position keeps a directory from being
    // taken for a decoded page.
    if (auto hit = cached(position)) return std::static_pointer_cast<const PropertyLayout>(hit);
    // The directory's size follows from a count in the header, so the header is read first. The
    // second read starts at 0 again because check_layout parses the header together with the
    // entries.
    SharedBytes head = KORVEL_TRY(read_section_pages(e, 0, edge_props::kHeaderLen));
    const uint64_t dir_size = KORVEL_TRY(EdgePropertyPages::decode_directory(head.view(), e.length));
    SharedBytes dir = KORVEL_TRY(read_section_pages(e, 0, dir_size));
    auto layout = std::make_shared<const PropertyLayout>(KORVEL_TRY(EdgePropertyPages::check_layout(dir.view(), e.length)));
    // The cache charge uses the array's capacity, not its size, since that is the memory held.
    remember(position, layout, 96 + layout->pages.capacity() * sizeof(EdgePropertyPage));
    return layout;
}

// Returns one decoded page, shared through the cache. On a miss the payload is read, checked and
// decoded, and only a page that passed is kept.
StorageResult<std::shared_ptr<const DecodedPropertyPage>> PagedEdgeReader::property_page(const EdgeSectionEntry& e,
                                                                                         const EdgePropertyPage& p) const {
    if (p.payload_offset > UINT64_MAX - p.payload_length) return err(corrupt("property page byte end exceeds u64"));
    // If the sum would overflow, the page gets no position. A wrapped one could name another
    // piece's cache entry.
    const auto position = e.offset > UINT64_MAX - p.payload_offset
                              ? std::nullopt
                              : page_position(paged_edges::kDecodedPropertyPage, e.offset + p.payload_offset);
    if (auto hit = cached(position)) return std::static_pointer_cast<const DecodedPropertyPage>(hit);
    // The payload's own pages are not kept: a warm read wants the decoded page.
    SharedBytes payload = KORVEL_TRY(read_pages(e, p.payload_offset, p.payload_offset + p.payload_length, false));
    auto page = std::make_shared<const DecodedPropertyPage>(RELABEL_TRY(
        *this, EdgePropertyPages::decode_page_compact(payload.view(), p, e.compression == edges::kPagesZstd)));
    remember(position, page, page->bytes());
    return page;
}

}  // namespace korvel
