/*
 * Reads the first postings of an equality index in two phases: it walks the leaf chain from page
 * 0, noting how many postings to take from each entry, then fetches those value ranges in one
 * batched read and splits them into node ids. The order of the `taken` list ties each fetched
 * buffer back to its key. Two separate helpers check that a leaf or a posting lies wholly within
 * an object of known length.
 */
#include <algorithm>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/utf8.h"
#include "storage/sst/paged_index/index_probes.h"

namespace korvel {

using namespace paged_index;

namespace {
// An entry chosen in the leaf walk. It holds its own copy of the key because the page is let go
// before the postings are read.
struct Taken {
    std::string key;
    ExternalRef ref;
    uint64_t take = 0;  // postings
};
}  // namespace

// `limit` counts postings over all keys, not keys: with limit 5 and entries of 3 and 4 postings,
// it takes 3 and 2 and sets `truncated`.
StorageResult<EqualityPrefix> EqualityIndex::prefix_range(const PagedRangeSource& source, uint64_t limit) {
    KORVEL_TRY(query_deadline::check());
    SharedBytes header_bytes = KORVEL_TRY(source.read_range(0, kHeaderSize));
    const PagedIndexHeader h = KORVEL_TRY(PagedIndexHeader::decode(header_bytes, PagedIndexKind::Equality));
    KORVEL_TRY(v1_fallback_error(h.v2));
    EqualityPrefix out;
    out.bytes_read = header_bytes.size();
    out.index_entry_count = h.entry_count;
    if (limit == 0) return out;

    std::vector<Taken> taken;
    uint64_t took = 0;
    uint32_t id = 0;
    uint64_t visited = 0;
    while (id != kNoPage && took < limit) {
        // A chain longer than the leaves can only come from a forged object.
        if (visited == h.leaf_count) return err(fail("paged-index leaf chain is longer than its leaf count"));
        ++visited;
        KORVEL_TRY(query_deadline::check());
        const ByteRange r = KORVEL_TRY(page_byte_range(0, id));
        SharedBytes page = KORVEL_TRY(source.read_range(r.start, r.end));
        ++out.pages_read;
        out.bytes_read += page.size();
        if (page.size() < 12) return err(fail("truncated paged-index u32"));
        // The link sits in bytes 8 to 11, hence the check for 12. It is not followed until
        // verify_page has passed.
        const uint32_t next = le::load_u32(page.data() + 8);
        KORVEL_TRY(verify_page(page, true));
        auto entries = KORVEL_TRY(decode_leaf(page, PagedIndexKind::Equality, true));
        out.entries_decoded += entries.size();
        for (const auto& e : entries) {
            if (!e.external) return err(fail("equality prefix found inline value"));
            const uint64_t len = e.external->length;
            if (len % 16 != 0) return err(fail("unaligned equality prefix posting"));
            out.posting_bytes_seen =
                out.posting_bytes_seen > UINT64_MAX - len ? UINT64_MAX : out.posting_bytes_seen + len;
            const uint64_t remaining = limit - took;
            const uint64_t take = std::min(remaining, len / 16);
            if (remaining < len / 16) out.truncated = true;
            taken.push_back(Taken{std::string(e.key), *e.external, take});
            took += take;
            if (took >= limit) break;
        }
        id = next;
    }
    // Catches entries the walk did not reach: a limit met exactly at the end of an entry does not
    // set the flag in the loop.
    if (taken.size() < h.entry_count) out.truncated = true;

    std::vector<ByteRange> ranges;
    for (const auto& t : taken)
        if (t.take > 0) ranges.push_back(KORVEL_TRY(external_value_range(h.value_region_offset, t.ref.offset, t.take * 16)));
    std::vector<SharedBytes> bufs(ranges.size());
    KORVEL_TRY(source.read_ranges(ranges, bufs));
    size_t next_buf = 0;
    for (const auto& b : bufs) out.bytes_read += b.size();
    for (auto& t : taken) {
        std::string_view bytes;
        // Entries with nothing to take got no range above, so they must not use up a buffer.
        if (t.take > 0) bytes = bufs[next_buf++].view();
        // The checksum covers the whole value, so it is compared only when all of it was fetched.
        if (bytes.size() == t.ref.length && t.ref.crc && crc32(bytes) != *t.ref.crc)
            return err(fail("equality prefix external-value checksum mismatch"));
        std::vector<NodeId> ids;
        // A source handing back other lengths than asked leaves a ragged tail: refuse it.
        if (!split_postings(bytes, ids) || ids.size() != t.take)
            return err(fail("unaligned equality prefix posting"));
        if (auto bad = utf8::error_text(t.key)) return err(fail("equality prefix key utf8: " + *bad));
        out.postings.emplace(std::move(t.key), std::move(ids));
    }
    return out;
}

// Page 0 starts right behind the header, so page 2 ends at the header plus three pages. An object
// of exactly that length passes.
StorageResult<void> paged_index::whole_equality_leaf(uint64_t object_len, uint32_t page_id) {
    const uint64_t end = kHeaderSize + kPageSize * uint64_t(page_id) + kPageSize;
    if (object_len < end) return err(fail("truncated paged equality leaf"));
    return {};
}

// Each addition is tested before it is made, because a wrapped end would look small and pass the
// length check.
StorageResult<ByteRange> paged_index::whole_equality_posting(uint64_t object_len, uint64_t value_region_offset,
                                                             const ExternalRef& ref, std::string_view key) {
    if (value_region_offset > UINT64_MAX - ref.offset) return err(fail("equality posting offset overflow"));
    const uint64_t start = value_region_offset + ref.offset;
    if (start > UINT64_MAX - ref.length) return err(fail("equality posting end overflow"));
    const uint64_t end = start + ref.length;
    if (end > object_len) return err(fail("truncated equality posting"));
    if (auto bad = utf8::error_text(key)) return err(fail("equality key utf8: " + *bad));
    return ByteRange{start, end};
}

}  // namespace korvel
