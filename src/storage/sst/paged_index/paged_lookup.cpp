#include "storage/sst/paged_index/paged_lookup.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <atomic>
#include <string_view>

#include "core/hash.h"
#include "core/query_deadline.h"
#include "core/stable_sort.h"

namespace korvel::paged_index {
namespace {

// A tree whose fanout is at least two has at most 32 internal levels below 2^32 leaves, and no
// more internal levels than internal pages: a deeper descent can only come from a damaged or
// cyclic object.
uint32_t level_cap(const PagedIndexHeader& h) {
    return std::min<uint32_t>(32, h.page_count - std::min(h.page_count, h.leaf_count));
}

struct Found {
    std::string_view key;
    std::string_view value;  // the inline value (into a held leaf), then the fetched one
    std::optional<ExternalRef> external;
    bool cut = false;
};

// One key routed to one page of the level being read.
struct Route {
    uint32_t page;
    size_t key;  // index into the sorted keys
};

// Keys routed through the pages of one level between two looks at the query's limits.
constexpr size_t kRoutesPerCheck = 4096;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The first eight bytes as a big-endian number, zero-padded. Two keys whose heads differ are
// ordered as their heads; only equal heads need the full comparison. The page walks compare one
// key against every entry they pass, so this is most of their work.
uint64_t head8(std::string_view s) {
    uint64_t v = 0;
    if (s.size() >= 8) std::memcpy(&v, s.data(), 8);
    else if (!s.empty()) std::memcpy(&v, s.data(), s.size());
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// A key with its head, compared against page entries. The keys of one leaf often share their
// first eight bytes with the key looked for (values of one property, ids of one range), so the
// next eight are at hand too: most comparisons end there without a call.
struct Probe {
    std::string_view key;
    uint64_t head;
    uint64_t next;  // bytes 8 to 16, as head8 reads them

    static Probe of(std::string_view key) { return Probe{key, head8(key), head8(key.substr(std::min<size_t>(8, key.size())))}; }
    int compare(std::string_view entry) const {
        const uint64_t entry_head = head8(entry);
        if (head != entry_head) return head < entry_head ? -1 : 1;
        if (entry.size() > 8 && key.size() > 8) {
            const uint64_t entry_next = head8(entry.substr(8));
            if (next != entry_next) return next < entry_next ? -1 : 1;
        }
        return key_compare(key, entry);
    }
    int compare(uint64_t entry_head, std::string_view entry) const {
        if (head != entry_head) return head < entry_head ? -1 : 1;
        return key_compare(key, entry);
    }
};

// A kept internal page's entries, decoded once, so that a lookup routes each key by binary
// search instead of walking the page. Made only for a page whose every entry decodes and whose
// separators strictly ascend: there the first separator at or above a key is the one the walk
// finds. Other pages are walked, which finds the same faults as before.
//
// The separators of one page often share a long prefix (keys of one type and namespace), which
// makes their first eight bytes all alike; the heads are taken after that prefix instead, so the
// search compares numbers in one small array and reads a separator's bytes only on a tie.
struct Router {
    std::string_view prefix;  // shared by every separator, into the kept page
    std::vector<uint64_t> heads;
    std::vector<std::string_view> rests;  // the separators after the prefix
    std::vector<uint32_t> children;

    static std::optional<Router> of(std::string_view page) {
        auto entries = read_u32_at(page, 4);
        if (!entries.ok() || *entries == 0) return std::nullopt;
        Router r;
        std::vector<std::string_view> separators;
        InternalCursor cursor(page, *entries);
        while (!cursor.done()) {
            InternalEntry e;
            if (cursor.next(e)) return std::nullopt;
            if (!separators.empty() && key_compare(separators.back(), e.separator) >= 0) return std::nullopt;
            separators.push_back(e.separator);
            r.children.push_back(e.child);
        }
        // Ascending keys share with each other what the first shares with the last.
        const std::string_view first = separators.front(), last = separators.back();
        size_t shared = std::min(first.size(), last.size());
        shared = static_cast<size_t>(std::mismatch(first.begin(), first.begin() + shared, last.begin()).first - first.begin());
        r.prefix = first.substr(0, shared);
        r.heads.reserve(separators.size());
        r.rests.reserve(separators.size());
        for (std::string_view sep : separators) {
            r.rests.push_back(sep.substr(shared));
            r.heads.push_back(head8(r.rests.back()));
        }
        return r;
    }
    // The child the walk routes `key` to: the first separator at or above it, else the last.
    uint32_t route(std::string_view key) const {
        const size_t n = std::min(prefix.size(), key.size());
        if (const int c = n == 0 ? 0 : std::memcmp(key.data(), prefix.data(), n); c != 0 || key.size() < prefix.size()) {
            // Below the prefix (or a part of it): below every separator. Above it: above all.
            return c <= 0 ? children.front() : children.back();
        }
        const Probe rest = Probe::of(key.substr(prefix.size()));
        size_t lo = 0, hi = rests.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (rest.compare(heads[mid], rests[mid]) <= 0) hi = mid;
            else lo = mid + 1;
        }
        return children[std::min(lo, children.size() - 1)];
    }
};

// A checked page kept with an index: a copy of its own (the bytes read may be a slice of a
// much larger cache page, which the memo would otherwise hold on to after the cache let it
// go) and, for an internal page that lookups come back to, its router. The router is made by
// the second lookup that routes through the page: a page routed through once costs one walk.
class KeptPage {
public:
    explicit KeptPage(std::string_view page) : bytes(page) {}
    ~KeptPage() { delete router_.load(std::memory_order_relaxed); }
    KeptPage(const KeptPage&) = delete;
    KeptPage& operator=(const KeptPage&) = delete;

    // The router of this internal page, when it has one and this is not its first use.
    const Router* router() const {
        if (const Router* r = router_.load(std::memory_order_acquire)) return r == &no_router() ? nullptr : r;
        if (uses_.fetch_add(1, std::memory_order_relaxed) == 0) return nullptr;
        auto made = Router::of(bytes);
        const Router* fresh = made ? new Router(std::move(*made)) : &no_router();
        const Router* expected = nullptr;
        if (!router_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            if (fresh != &no_router()) delete fresh;
            fresh = expected;
        }
        return fresh == &no_router() ? nullptr : fresh;
    }

    const std::string bytes;

private:
    // Marks a page that has no router (it fails to decode or its separators do not ascend).
    static const Router& no_router() {
        static const Router none;
        return none;
    }
    mutable std::atomic<const Router*> router_{nullptr};
    mutable std::atomic<uint32_t> uses_{0};
};

// Asks for every cache line of a page at once: its checksum reads them all next, and a page
// not touched lately would otherwise arrive line after line as the checksum reaches each.
void prefetch(std::string_view page) {
    for (size_t at = 0; at < page.size(); at += 64) __builtin_prefetch(page.data() + at);
}

// Internal pages kept per index, the highest ids below the root: a builder writes the levels
// above the leaves in order, so these are the upper levels that route most lookups.
constexpr uint32_t kKeptInternalPages = 128;

// Checked copies of an index's internal pages, one slot per page id in [first, first + n),
// filled once each and lock-free by whichever lookup reads the page first.
struct KeptInternalPages {
    KeptInternalPages(uint32_t first_id, uint32_t n) : first(first_id), slots(n) {}
    ~KeptInternalPages() {
        for (auto& s : slots) delete s.load(std::memory_order_relaxed);
    }
    const KeptPage* find(uint32_t id) const {
        if (id < first || id - first >= slots.size()) return nullptr;
        return slots[id - first].load(std::memory_order_acquire);
    }
    void keep(uint32_t id, std::string_view page) {
        if (id < first || id - first >= slots.size()) return;
        auto& slot = slots[id - first];
        if (slot.load(std::memory_order_relaxed)) return;
        const KeptPage* expected = nullptr;
        auto* fresh = new KeptPage(page);
        if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
    }
    uint32_t first;
    std::vector<std::atomic<const KeptPage*>> slots;
};

// The checked header of an index and, once lookups have read and checked them, its root page
// and upper internal pages, kept with the source where it keeps memos. Later lookups take
// these pages from here, neither reading them again nor checking their checksums again.
struct OpenedIndex {
    PagedIndexHeader header;
    uint64_t header_bytes = 0;                    // as the source returned them
    std::shared_ptr<const KeptPage> root;         // none until read
    std::shared_ptr<KeptInternalPages> internal;  // shared by the copies that add the root; none: no memos

    const KeptPage* kept(uint32_t id, bool at_root) const {
        if (at_root) return root.get();
        return internal ? internal->find(id) : nullptr;
    }
};

StorageResult<std::shared_ptr<const OpenedIndex>> open_index(const PagedRangeSource& source, uint64_t base,
                                                             PagedIndexKind kind) {
    SourceMemos* memos = source.memos();
    const uint64_t tag = static_cast<uint64_t>(kind);
    if (memos) {
        if (auto kept = memos->find<OpenedIndex>(base, tag)) return kept;
    }
    const ByteRange hr = KORVEL_TRY(header_byte_range(base));
    SharedBytes bytes = KORVEL_TRY(source.read_range(hr.start, hr.end));
    auto opened = std::make_shared<OpenedIndex>();
    opened->header = KORVEL_TRY(PagedIndexHeader::decode(bytes, kind));
    opened->header_bytes = bytes.size();
    if (memos) {
        const PagedIndexHeader& h = opened->header;
        // Internal pages lie between the leaves and the root; a forged header only leaves
        // fewer (or no) slots, never a page kept under another id.
        const uint32_t end = std::max(h.leaf_count, std::min(h.root_page, h.page_count));
        const uint32_t first = std::max(h.leaf_count, end - std::min(end, kKeptInternalPages));
        opened->internal = std::make_shared<KeptInternalPages>(first, end - first);
        memos->put<OpenedIndex>(base, tag, opened);
    }
    return std::shared_ptr<const OpenedIndex>(std::move(opened));
}

// Keeps the checked root page beside the header it belongs to.
void keep_root(const PagedRangeSource& source, uint64_t base, PagedIndexKind kind, const OpenedIndex& opened,
               std::string_view root) {
    SourceMemos* memos = source.memos();
    if (!memos) return;
    auto with_root = std::make_shared<OpenedIndex>(opened);
    with_root->root = std::make_shared<const KeptPage>(root);
    memos->put<OpenedIndex>(base, static_cast<uint64_t>(kind), std::move(with_root));
}

// Finds the routed keys in a checked leaf whose entries share one shape by binary search over
// the entries' positions, instead of walking half the page entry by entry. Answers as the walk
// would, or returns false having found nothing (the caller walks): when the leaf is not of one
// shape up to the last entry the walk would read, that walk may step elsewhere or name a cut
// field, so only the walk can answer.
bool search_leaf(std::string_view page, uint32_t count, PagedIndexKind kind, const Route* routed, size_t n,
                 const std::pmr::vector<Probe>& sorted, std::pmr::vector<Found>& found) {
    const auto leaf = StridedLeaf::of(page, count, kind, true);
    if (!leaf) return false;
    const size_t found_before = found.size();
    uint32_t at = 0;  // the first entry at or above the key; keys ascend, so each starts there
    for (size_t k = 0; k < n; ++k) {
        const Probe& key = sorted[routed[k].key];
        uint32_t len = count - at;
        while (len > 0) {
            const uint32_t half = len / 2;
            if (key.compare(leaf->key(at + half)) > 0) {
                at += half + 1;
                len -= half + 1;
            } else {
                len = half;
            }
        }
        if (at == count) break;
        if (key.compare(leaf->key(at)) == 0) {
            const LeafEntry e = leaf->entry(at);
            found.push_back({key.key, e.inline_value, e.external});
        }
    }
    // The walk reads up to the entry where the last key stopped.
    if (leaf->shaped_below(std::min(at + 1, count))) return true;
    found.resize(found_before);
    return false;
}

// The walk behind lookup and lookup_each over keys of either kind.
template <class Keys>
StorageResult<PagedLookupReport> walk(std::optional<uint64_t> value_cap, const PagedRangeSource& source,
                                      const Keys& keys, uint64_t base_offset, PagedIndexKind kind, FoundSink sink) {
    KORVEL_TRY(query_deadline::check());
    // The header and root come from the source's memos after the first call; the report
    // counts them as read either way.
    const std::shared_ptr<const OpenedIndex> opened = KORVEL_TRY(open_index(source, base_offset, kind));
    PagedLookupReport report;
    report.bytes_read = opened->header_bytes;
    const PagedIndexHeader& h = opened->header;
    source.header_known(base_offset, h);
    report.entry_count = h.entry_count;
    KORVEL_TRY(v1_fallback_error(h.v2));

    // The walk's own lists live in a buffer on the stack while they fit (a point lookup's do),
    // so a lookup allocates little beyond the pages it reads and the answer it returns.
    alignas(std::max_align_t) char scratch[3072];
    std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
    // Views of the caller's keys, which outlive the call: nothing is copied until the answer.
    std::pmr::vector<Probe> sorted(&arena);
    sorted.reserve(keys.size());
    for (const auto& k : keys) sorted.push_back(Probe::of(k));
    auto less = [](const Probe& a, const Probe& b) { return a.compare(b.key) < 0; };
    if (!std::is_sorted(sorted.begin(), sorted.end(), less)) std::sort(sorted.begin(), sorted.end(), less);
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const Probe& a, const Probe& b) { return a.key == b.key; }),
                 sorted.end());
    if (sorted.empty()) return report;

    // A level is the list of (page, key) routes ordered by page id, each page's keys ascending
    // (keys reach a page in the order they were routed).
    std::pmr::vector<Route> level(&arena), next(&arena);
    level.reserve(sorted.size());
    for (size_t k = 0; k < sorted.size(); ++k) level.push_back(Route{h.root_page, k});
    std::pmr::vector<ByteRange> ranges(&arena);  // what the source is asked for
    std::pmr::vector<SharedBytes> got(&arena);   // and what it answers
    std::pmr::vector<SharedBytes> held(&arena);  // leaves holding found inline values
    std::pmr::vector<Found> found(&arena);
    const uint32_t cap = level_cap(h);
    uint32_t internal_levels = 0;

    // Per page of a level: its bytes, and either the memo they are kept in (checked before; it
    // lives as long as `opened`) or the index of the read that returned them.
    std::pmr::vector<std::string_view> pages(&arena);
    std::pmr::vector<const KeptPage*> kept(&arena);
    std::pmr::vector<size_t> read_as(&arena);

    while (!level.empty()) {
        KORVEL_TRY(query_deadline::check());
        // Every route of the first level goes to the root.
        const bool at_root = internal_levels == 0;
        ranges.clear();
        pages.clear();
        kept.clear();
        read_as.clear();
        for (size_t i = 0; i < level.size(); ++i) {
            if (i != 0 && level[i].page == level[i - 1].page) continue;
            const KeptPage* memo = opened->kept(level[i].page, at_root);
            kept.push_back(memo);
            pages.push_back(memo ? std::string_view(memo->bytes) : std::string_view());
            read_as.push_back(memo ? SIZE_MAX : ranges.size());
            if (!memo) ranges.push_back(KORVEL_TRY(page_byte_range(base_offset, level[i].page)));
        }
        if (!ranges.empty()) {
            got.assign(ranges.size(), SharedBytes());
            KORVEL_TRY(source.read_ranges(ranges, got));
            for (const SharedBytes& g : got) prefetch(g);
            for (size_t p = 0; p < pages.size(); ++p)
                if (read_as[p] != SIZE_MAX) pages[p] = got[read_as[p]].view();
        }
        report.pages_read += pages.size();
        for (const auto& p : pages) report.bytes_read += p.size();

        next.clear();
        bool saw_internal = false;
        size_t routed_since_check = 0;
        for (size_t first = 0, p = 0; first < level.size(); ++p) {
            // A level of many keys walks many pages; a cut here hands the sink nothing.
            if (routed_since_check >= kRoutesPerCheck) {
                KORVEL_TRY(query_deadline::check());
                routed_since_check = 0;
            }
            const uint32_t id = level[first].page;
            size_t last = first + 1;
            while (last < level.size() && level[last].page == id) ++last;
            const Route* routed = level.data() + first;
            const size_t n = last - first;
            first = last;
            routed_since_check += n;
            const std::string_view page = pages[p];
            if (page.size() != kPageSize) return err(fail("short paged-index page " + std::to_string(id)));
            const uint8_t type = static_cast<uint8_t>(page[0]);
            // Found inline values point into their leaf: a read one is held until the answer.
            auto hold = [&] {
                if (read_as[p] != SIZE_MAX) held.push_back(std::move(got[read_as[p]]));
            };
            // A kept page was checked when it was read.
            auto verify = [&]() -> StorageResult<void> {
                if (kept[p]) return {};
                KORVEL_TRY(verify_page(page, true));
                if (at_root) keep_root(source, base_offset, kind, *opened, page);
                else if (type == kInternalPage && opened->internal) opened->internal->keep(id, page);
                return {};
            };
            if (type == kLeafPage) {
                KORVEL_TRY(verify());
                // Routed keys and entries both ascend: one merge pass finds the matches.
                const size_t found_before = found.size();
                const uint32_t count = KORVEL_TRY(read_u32_at(page, 4));
                report.leaf_entries += count;
                if (search_leaf(page, count, kind, routed, n, sorted, found)) {
                    if (found.size() != found_before) hold();
                    continue;
                }
                LeafCursor cursor(page, count, kind, true);
                size_t k = 0;
                Probe key = sorted[routed[0].key];
                while (k < n && !cursor.done()) {
                    LeafEntry e;
                    if (const char* bad = cursor.next_key(e)) return err(fail(bad));
                    int c;
                    while ((c = key.compare(e.key)) < 0 && ++k < n) key = sorted[routed[k].key];
                    if (k < n && c == 0) {
                        cursor.value(e);
                        found.push_back(Found{key.key, e.inline_value, e.external});
                        if (++k < n) key = sorted[routed[k].key];
                    }
                }
                if (found.size() != found_before) hold();
            } else if (type == kInternalPage) {
                if (internal_levels >= cap)
                    return err(fail("paged-index descent is deeper than the tree can be"));
                saw_internal = true;
                KORVEL_TRY(verify());
                // Each key goes to the first separator at or above it; keys above every
                // separator go to the last child.
                if (const Router* router = kept[p] ? kept[p]->router() : nullptr) {
                    for (size_t k = 0; k < n; ++k)
                        next.push_back(Route{router->route(sorted[routed[k].key].key), routed[k].key});
                    continue;
                }
                const uint32_t entries = KORVEL_TRY(read_u32_at(page, 4));
                InternalCursor cursor(page, entries);
                size_t k = 0;
                uint32_t last_child = 0;
                Probe key = sorted[routed[0].key];
                while (k < n && !cursor.done()) {
                    InternalEntry e;
                    if (const char* bad = cursor.next(e)) return err(fail(bad));
                    while (key.compare(e.separator) <= 0) {
                        next.push_back(Route{e.child, routed[k].key});
                        if (++k == n) break;
                        key = sorted[routed[k].key];
                    }
                    last_child = e.child;
                }
                if (entries == 0) return err(fail("empty paged-index internal page"));
                for (; k < n; ++k) next.push_back(Route{last_child, routed[k].key});
            } else {
                return err(fail("invalid paged-index page kind " + std::to_string(type)));
            }
        }
        if (!saw_internal) break;
        ++internal_levels;
        // Pages in id order; a page reached from two parents keeps its keys in arrival order.
        auto by_page = [](const Route& a, const Route& b) { return a.page < b.page; };
        if (!std::is_sorted(next.begin(), next.end(), by_page)) korvel::stable_sort(next.begin(), next.end(), by_page);
        std::swap(level, next);
    }

    // Values: one batch for every external value found, cut to the cap where it applies.
    if (base_offset > UINT64_MAX - h.value_region_offset) return err(fail("paged-index values offset overflow"));
    const uint64_t values_base = base_offset + h.value_region_offset;
    ranges.clear();
    std::pmr::vector<size_t> fetched_for(&arena);  // index into `found` per range
    for (size_t k = 0; k < found.size(); ++k) {
        Found& f = found[k];
        if (!f.external) continue;
        uint64_t fetch = f.external->length;
        if (value_cap && *value_cap < fetch) {
            fetch = *value_cap;
            f.cut = true;
            report.value_cap_hit = true;
        }
        report.value_bytes = saturating_add(report.value_bytes, f.external->length);
        f.value = {};
        if (fetch == 0) continue;
        ranges.push_back(KORVEL_TRY(external_value_range(values_base, f.external->offset, fetch)));
        fetched_for.push_back(k);
    }
    KORVEL_TRY(query_deadline::check());
    // Inline kinds (and external values all cut to nothing) have nothing to fetch.
    got.assign(ranges.size(), SharedBytes());
    if (!ranges.empty()) KORVEL_TRY(source.read_ranges(ranges, got));
    for (size_t r = 0; r < got.size(); ++r) {
        // Checksums cover only some values: a source must not cut the others short unnoticed.
        if (got[r].size() != ranges[r].end - ranges[r].start)
            return err(fail("paged range source returned " + std::to_string(got[r].size()) + " bytes for a value of " +
                            std::to_string(ranges[r].end - ranges[r].start)));
        report.bytes_read += got[r].size();
        found[fetched_for[r]].value = got[r].view();
    }
    for (const Found& f : found) {
        if (f.external && !f.cut && f.external->crc && crc32(f.value) != *f.external->crc)
            return err(fail("paged-index external-value checksum mismatch"));
    }
    // Leaves are found in page order, which is key order in any tree a builder writes.
    auto by_key = [](const Found& a, const Found& b) { return a.key < b.key; };
    if (!std::is_sorted(found.begin(), found.end(), by_key)) korvel::stable_sort(found.begin(), found.end(), by_key);
    for (size_t k = 0; k < found.size(); ++k) {
        if (k != 0 && found[k].key == found[k - 1].key) continue;
        KORVEL_TRY(sink(found[k].key, found[k].value));
    }
    return report;
}

}  // namespace

StorageResult<PagedLookup> lookup(std::optional<uint64_t> value_cap, const PagedRangeSource& source,
                                  const std::vector<std::string>& keys, uint64_t base_offset,
                                  PagedIndexKind kind) {
    PagedLookup out;
    auto keep = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
        out.values.emplace_hint(out.values.end(), std::string(key), std::string(value));
        return {};
    };
    out.report = KORVEL_TRY(walk(value_cap, source, keys, base_offset, kind, keep));
    return out;
}

StorageResult<PagedLookupReport> lookup_each(std::optional<uint64_t> value_cap, const PagedRangeSource& source,
                                             std::span<const std::string_view> keys, uint64_t base_offset,
                                             PagedIndexKind kind, FoundSink sink) {
    return walk(value_cap, source, keys, base_offset, kind, sink);
}

}  // namespace korvel::paged_index
