/*
 * Reads a stored label index from the root down, either to list one label's postings in chunks or
 * to test many ids against one label. Both entry points read the footer first, build membership
 * keys of label and node id, and let child_for choose the way through internal pages. A listing
 * calls seek_leaf once, then follows the leaf chain and returns the cursor for the next call. A
 * probe instead groups its keys by page and moves down a whole level at a time. Nothing is kept
 * between calls, so the returned cursor is all a caller needs to resume.
 */
#include "storage/sst/paged_index/label_walk.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/little_endian.h"
#include "core/query_deadline.h"

namespace korvel::label_index {
namespace {

using paged_index::fail;
using paged_index::key_compare;

// A chunk of 512 keys can touch at most 512 pages on a level, which kLevelBatch turns into at most
// 32 reads of 16 pages. Together the two bound the keys and page buffers held at once.
constexpr size_t kMembershipChunk = 512;
constexpr size_t kLevelBatch = 16;

// Saturates at UINT64_MAX, so a total that is too large sticks at the top instead of wrapping to a
// small number.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

ByteRange page_range(uint32_t page) {
    // The page id is widened before the multiplication, which would otherwise risk wrapping in 32
    // bits for high ids.
    const uint64_t start = paged_index::kHeaderSize + paged_index::kPageSize * uint64_t{page};
    return ByteRange{start, start + paged_index::kPageSize};
}

StorageResult<void> check_page(std::string_view page, uint32_t id, const LabelIndexFooterView& f) {
    return check_page_binding(page, id, f.binding, f.page_region_crc);
}

// Big-endian, so the byte order of keys is also the numeric order of labels; read_postings relies
// on that to stop at the first larger label. The key must have at least 4 bytes, which callers
// check first.
uint32_t label_of(std::string_view key) {
    return (uint32_t{static_cast<uint8_t>(key[0])} << 24) | (uint32_t{static_cast<uint8_t>(key[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(key[2])} << 8) | uint32_t{static_cast<uint8_t>(key[3])};
}

// The child of the first separator not below `key`, else the last one.
StorageResult<uint32_t> child_for(const std::vector<paged_index::InternalEntry>& entries, std::string_view key,
                                  const char* empty_message) {
    if (entries.empty()) return err(fail(empty_message));
    // A separator is the largest key under its child, so the first one not below the key covers
    // it. With separators 10, 20 and 30, key 20 takes the second child and key 25 the third. Key
    // 35 also takes the third, where a search then finds nothing, so a key past the end is no
    // error.
    for (const auto& e : entries) {
        if (key_compare(e.separator, key) >= 0) return e.child;
    }
    return entries.back().child;
}

StorageResult<void> empty_inline(const paged_index::LeafEntry& e) {
    if (e.external || !e.inline_value.empty())
        return err(fail("label-index membership entry has a non-empty value"));
    return {};
}

// A leaf's keys must strictly ascend: the seek, the cursor and the membership probe all search
// them by bisection, so a rewritten leaf out of order would hide postings instead of failing.
StorageResult<std::vector<paged_index::LeafEntry>> decode_ordered_leaf(std::string_view page) {
    auto entries = KORVEL_TRY(paged_index::decode_leaf(page, PagedIndexKind::LabelMembership, true));
    // Starting at 1 lets empty and one-entry leaves pass. Equal neighbours are refused as well as
    // descending ones.
    for (size_t i = 1; i < entries.size(); ++i) {
        if (key_compare(entries[i - 1].key, entries[i].key) >= 0)
            return err(fail("label-index leaf keys are not strictly ascending"));
    }
    return entries;
}

}  // namespace

StorageResult<SoughtLeaf> seek_leaf(const PagedRangeSource& source, const LabelIndexFooterView& footer,
                                    std::string_view search_key) {
    uint32_t page = footer.root_page;
    // A sound tree is never deeper than it has pages; a cycle ends here instead of looping.
    for (uint64_t depth = 0; depth <= footer.page_count; ++depth) {
        KORVEL_TRY(query_deadline::check());
        // Checked before the range is computed, for the root as well as for each child taken from
        // an internal page.
        if (page >= footer.page_count) return err(fail("paged-index child points outside page region"));
        const ByteRange r = page_range(page);
        SharedBytes bytes = KORVEL_TRY(source.read_range(r.start, r.end));
        if (bytes.empty()) return err(fail("short paged-index page"));
        // The kind byte is read ahead of the page check because a leaf is handed back unchecked,
        // while an internal page must pass the check before its entries are decoded and followed.
        const uint8_t kind = static_cast<uint8_t>(bytes.data()[0]);
        if (kind == paged_index::kLeafPage) return SoughtLeaf{std::move(bytes), page};
        if (kind != paged_index::kInternalPage)
            return err(fail("invalid paged-index page kind " + std::to_string(kind)));
        KORVEL_TRY(check_page(bytes, page, footer));
        auto entries = KORVEL_TRY(paged_index::decode_internal(bytes));
        page = KORVEL_TRY(child_for(entries, search_key, "empty paged-index internal page"));
    }
    return err(fail("label-index descent exceeds the page count"));
}

StorageResult<LabelPostings> read_postings(const PagedRangeSource& source, const PerLabelCounts& counts,
                                           uint64_t object_size, const uuid::Bytes& binding, uint32_t label_id,
                                           const std::optional<NodeId>& cursor, uint64_t limit) {
    // A limit of zero would leave no last id to return as the cursor, so it is refused here and
    // ids.back() below always has an element.
    if (limit == 0) return err(fail("label postings chunk limit is zero"));
    const LabelIndexFooterView footer = KORVEL_TRY(read_footer(source, counts, object_size, binding));
    const std::string search = membership_key(label_id, cursor ? *cursor : NodeId{});
    SoughtLeaf leaf = KORVEL_TRY(seek_leaf(source, footer, search));
    std::vector<NodeId> ids;
    // Capped at 4096 so that a huge limit does not reserve memory for postings that may not exist;
    // the vector still grows past it when needed.
    ids.reserve(static_cast<size_t>(std::min<uint64_t>(limit + 1, 4096)));
    uint32_t current = leaf.page_id;
    SharedBytes page = std::move(leaf.page);
    // `first` marks the leaf that seek_leaf already fetched. `over` ends the walk for either
    // reason: the label's postings are finished, or one id more than the limit was read.
    bool first = true, over = false;
    // Each leaf is visited at most once: the chain only moves forward.
    while (!over) {
        KORVEL_TRY(query_deadline::check());
        if (current >= footer.leaf_page_count) return err(fail("label-index leaf link points outside leaf region"));
        if (!first) {
            const ByteRange r = page_range(current);
            page = KORVEL_TRY(source.read_range(r.start, r.end));
        }
        // For the leaf from seek_leaf this is its first check, so it must come before decoding and
        // before the next link is used.
        KORVEL_TRY(check_page(page, current, footer));
        auto entries = KORVEL_TRY(decode_ordered_leaf(page));
        size_t start = 0;
        // The search position matters in the first leaf alone; later leaves hold larger keys and
        // are read from their start.
        if (first) {
            auto it = std::partition_point(entries.begin(), entries.end(), [&](const paged_index::LeafEntry& e) {
                const int c = key_compare(e.key, search);
                // With a cursor, the entry equal to the search key was returned by the previous
                // chunk and is skipped. Without one, an entry equal to the search key is a posting
                // still to be returned, so it is kept.
                return cursor ? c <= 0 : c < 0;
            });
            start = static_cast<size_t>(it - entries.begin());
        }
        for (size_t i = start; i < entries.size() && !over; ++i) {
            const auto& e = entries[i];
            // 4 bytes of label and 16 of node id. The width must be known before label_of and
            // substr(4) read the key.
            if (e.key.size() != 20) return err(fail("label-index membership key has invalid width"));
            const uint32_t l = label_of(e.key);
            if (l < label_id) continue;
            if (l > label_id) {
                over = true;
                break;
            }
            KORVEL_TRY(empty_inline(e));
            ids.push_back(*NodeId::from_bytes(e.key.substr(4)));
            // Reads one id beyond the limit. With limit 2 and postings a, b, c, the walk stops
            // after c, drops it and returns a and b with next = b; a call with cursor b then
            // starts at c.
            if (ids.size() > limit) over = true;
        }
        if (over) break;
        // Bytes 8 to 11 of a leaf hold the id of the next leaf, the field that the builder patches
        // in the last one.
        const uint32_t next = le::load_u32(page.data() + 8);
        if (next == paged_index::kNoPage) {
            // An early end of the chain would look like a complete but shorter listing, so it is
            // accepted at the last leaf and nowhere else. The sum is done in 64 bits and cannot
            // wrap.
            if (uint64_t{current} + 1 != footer.leaf_page_count)
                return err(fail("label-index leaf chain ends before the final leaf"));
            break;
        }
        if (uint64_t{next} != uint64_t{current} + 1) return err(fail("label-index leaf chain is not contiguous"));
        current = next;
        first = false;
    }
    LabelPostings out;
    // Counts the postings of the whole index, not those of this label.
    out.entry_count = footer.posting_count;
    if (ids.size() > limit) {
        // The one id read past the limit proves that another posting follows.
        ids.pop_back();
        out.next = ids.back();
    }
    out.ids = std::move(ids);
    return out;
}

StorageResult<MembershipProbe> probe_membership(const PagedRangeSource& source, const PerLabelCounts& counts,
                                                uint64_t object_size, const uuid::Bytes& binding,
                                                uint32_t label_id, const std::vector<NodeId>& ids) {
    const LabelIndexFooterView footer = KORVEL_TRY(read_footer(source, counts, object_size, binding));
    MembershipProbe out;
    out.bytes_fetched = footer.report.bytes_read;
    out.total_postings = footer.posting_count;
    out.found.reserve(ids.size());
    // Each chunk starts again at the root: 1100 ids make three walks, of 512, 512 and 76 keys. An
    // empty id list fetches no pages beyond the footer read.
    for (size_t begin = 0; begin < ids.size(); begin += kMembershipChunk) {
        const size_t end = std::min(ids.size(), begin + kMembershipChunk);
        std::vector<std::string> keys;
        for (size_t i = begin; i < end; ++i) keys.push_back(membership_key(label_id, ids[i]));
        // `keys` keeps the caller's order for the answers, while the sorted copy without
        // duplicates is what walks down. A repeated id is searched once per chunk and answered at
        // each of its positions.
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // Maps a page to the keys that must be looked up in it, so keys sharing a page cost one
        // fetch per level.
        std::map<uint32_t, std::vector<std::string>> frontier{{footer.root_page, std::move(sorted)}};
        std::set<std::string> found;
        bool leaves = false;
        // Each level goes one page deeper; a sound tree has fewer levels than pages.
        for (uint64_t level = 0; !leaves; ++level) {
            if (level > footer.page_count) return err(fail("label-index walk exceeds the page count"));
            KORVEL_TRY(query_deadline::check());
            std::map<uint32_t, std::vector<std::string>> next;
            std::optional<uint8_t> level_kind;
            std::vector<std::pair<uint32_t, std::vector<std::string>*>> pages;
            // These pointers reach into `frontier`, which therefore must stay unchanged until the
            // level is done; new children are collected in `next`.
            for (auto& [p, k] : frontier) pages.emplace_back(p, &k);
            for (size_t b = 0; b < pages.size(); b += kLevelBatch) {
                const size_t e = std::min(pages.size(), b + kLevelBatch);
                std::vector<ByteRange> ranges;
                for (size_t i = b; i < e; ++i) ranges.push_back(page_range(pages[i].first));
                std::vector<SharedBytes> bufs(ranges.size());
                KORVEL_TRY(source.read_ranges(ranges, bufs));
                out.pages_fetched = add(out.pages_fetched, bufs.size());
                for (const auto& buf : bufs) out.bytes_fetched = add(out.bytes_fetched, buf.size());
                for (size_t i = b; i < e; ++i) {
                    const uint32_t p = pages[i].first;
                    const SharedBytes& page = bufs[i - b];
                    if (p >= footer.page_count) return err(fail("label-index child points outside page region"));
                    if (page.empty()) return err(fail("short label-index page"));
                    const uint8_t kind = static_cast<uint8_t>(page.data()[0]);
                    if (kind != paged_index::kLeafPage && kind != paged_index::kInternalPage)
                        return err(fail("invalid label-index page kind " + std::to_string(kind)));
                    if (!level_kind) level_kind = kind;
                    // The whole level is judged by one kind. If a leaf and an internal page were
                    // mixed, the children collected in `next` could be dropped when the walk ends,
                    // and their keys would be reported as absent.
                    if (*level_kind != kind) return err(fail("label-index level mixes internal and leaf pages"));
                    KORVEL_TRY(check_page(page, p, footer));
                    if (kind == paged_index::kInternalPage) {
                        auto entries = KORVEL_TRY(paged_index::decode_internal(page));
                        for (const std::string& key : *pages[i].second) {
                            const uint32_t child = KORVEL_TRY(child_for(entries, key, "empty label-index internal page"));
                            next[child].push_back(key);
                        }
                        continue;
                    }
                    auto entries = KORVEL_TRY(decode_ordered_leaf(page));
                    out.leaf_entries = add(out.leaf_entries, entries.size());
                    for (const std::string& key : *pages[i].second) {
                        auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                                   [](const paged_index::LeafEntry& a, const std::string& k) {
                                                       return key_compare(a.key, k) < 0;
                                                   });
                        // A missing key is an ordinary answer: it stays out of `found` and becomes
                        // false below.
                        if (it == entries.end() || key_compare(it->key, key) != 0) continue;
                        KORVEL_TRY(empty_inline(*it));
                        found.insert(key);
                    }
                }
            }
            // On a leaf level `next` is empty and the walk ends. On an internal level each key has
            // moved to exactly one child, so the next frontier holds the same keys.
            leaves = !level_kind || *level_kind == paged_index::kLeafPage;
            frontier = std::move(next);
        }
        for (const std::string& key : keys) out.found.push_back(found.count(key) > 0);
    }
    return out;
}

}  // namespace korvel::label_index
