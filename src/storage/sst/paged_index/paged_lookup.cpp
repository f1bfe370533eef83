#include "storage/sst/paged_index/paged_lookup.h"

#include <algorithm>
#include <string_view>

#include "core/hash.h"
#include "core/query_deadline.h"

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
    std::string inline_value;
    std::optional<ExternalRef> external;
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

StorageResult<PagedLookup> lookup(std::optional<uint64_t> value_cap, const PagedRangeSource& source,
                                  const std::vector<std::string>& keys, uint64_t base_offset,
                                  PagedIndexKind kind) {
    KORVEL_TRY(query_deadline::check());
    const ByteRange hr = KORVEL_TRY(header_byte_range(base_offset));
    SharedBytes header_bytes = KORVEL_TRY(source.read_range(hr.start, hr.end));
    PagedLookup out;
    out.report.bytes_read = header_bytes.size();
    const PagedIndexHeader h = KORVEL_TRY(PagedIndexHeader::decode(header_bytes, kind));
    out.report.entry_count = h.entry_count;
    KORVEL_TRY(v1_fallback_error(h.v2));

    std::vector<std::string> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty()) return out;

    std::map<uint32_t, std::vector<std::string_view>> level;
    level[h.root_page].assign(sorted.begin(), sorted.end());
    std::vector<Found> found;
    const uint32_t cap = level_cap(h);
    uint32_t internal_levels = 0;

    while (!level.empty()) {
        KORVEL_TRY(query_deadline::check());
        std::vector<ByteRange> ranges;
        ranges.reserve(level.size());
        for (const auto& [id, _] : level) ranges.push_back(KORVEL_TRY(page_byte_range(base_offset, id)));
        std::vector<SharedBytes> pages = KORVEL_TRY(source.read_ranges(ranges));
        if (pages.size() != ranges.size())
            return err(fail("paged range source returned " + std::to_string(pages.size()) +
                            " pages for " + std::to_string(ranges.size()) + " ranges"));
        out.report.pages_read += pages.size();
        for (const auto& p : pages) out.report.bytes_read += p.size();

        std::map<uint32_t, std::vector<std::string_view>> next;
        bool saw_internal = false;
        size_t i = 0;
        for (const auto& [id, routed] : level) {
            const SharedBytes& page = pages[i++];
            if (page.size() != kPageSize) return err(fail("short paged-index page " + std::to_string(id)));
            const uint8_t type = static_cast<uint8_t>(page.data()[0]);
            if (type == kLeafPage) {
                KORVEL_TRY(verify_page(page, true));
                // Routed keys and entries both ascend: one merge pass finds the matches.
                size_t k = 0;
                out.report.leaf_entries += KORVEL_TRY(for_each_leaf_entry(page, kind, true, [&](const LeafEntry& e) {
                    int c = -1;
                    while (k < routed.size() && (c = key_compare(routed[k], e.key)) < 0) ++k;
                    if (k < routed.size() && c == 0) {
                        found.push_back(Found{routed[k], std::string(e.inline_value), e.external});
                        ++k;
                    }
                    return k < routed.size();
                }));
            } else if (type == kInternalPage) {
                if (internal_levels >= cap)
                    return err(fail("paged-index descent is deeper than the tree can be"));
                saw_internal = true;
                KORVEL_TRY(verify_page(page, true));
                // Each key goes to the first separator at or above it; keys above every
                // separator go to the last child.
                size_t k = 0;
                uint32_t last_child = 0;
                const uint32_t n = KORVEL_TRY(for_each_internal_entry(page, [&](const InternalEntry& e) {
                    for (; k < routed.size() && key_compare(routed[k], e.separator) <= 0; ++k)
                        next[e.child].push_back(routed[k]);
                    last_child = e.child;
                    return k < routed.size();
                }));
                if (n == 0) return err(fail("empty paged-index internal page"));
                for (; k < routed.size(); ++k) next[last_child].push_back(routed[k]);
            } else {
                return err(fail("invalid paged-index page kind " + std::to_string(type)));
            }
        }
        if (!saw_internal) break;
        ++internal_levels;
        level = std::move(next);
    }

    // Values: one batch for every external value found, cut to the cap where it applies.
    if (base_offset > UINT64_MAX - h.value_region_offset) return err(fail("paged-index values offset overflow"));
    const uint64_t values_base = base_offset + h.value_region_offset;
    std::vector<ByteRange> ranges;
    std::vector<size_t> fetched_for;  // index into `found` per range
    std::vector<bool> cut(found.size(), false);
    for (size_t k = 0; k < found.size(); ++k) {
        const auto& ext = found[k].external;
        if (!ext) continue;
        uint64_t fetch = ext->length;
        if (value_cap && *value_cap < fetch) {
            fetch = *value_cap;
            cut[k] = true;
            out.report.value_cap_hit = true;
        }
        out.report.value_bytes = saturating_add(out.report.value_bytes, ext->length);
        if (fetch == 0) continue;
        ranges.push_back(KORVEL_TRY(external_value_range(values_base, ext->offset, fetch)));
        fetched_for.push_back(k);
    }
    KORVEL_TRY(query_deadline::check());
    std::vector<SharedBytes> values = KORVEL_TRY(source.read_ranges(ranges));
    if (values.size() != ranges.size())
        return err(fail("paged range source returned " + std::to_string(values.size()) + " values for " +
                        std::to_string(ranges.size()) + " ranges"));
    for (const auto& v : values) out.report.bytes_read += v.size();
    std::vector<std::string_view> value_of(found.size());
    for (size_t r = 0; r < values.size(); ++r) value_of[fetched_for[r]] = values[r].view();
    for (size_t k = 0; k < found.size(); ++k) {
        const auto& ext = found[k].external;
        if (ext && !cut[k] && ext->crc && crc32(value_of[k]) != *ext->crc)
            return err(fail("paged-index external-value checksum mismatch"));
        out.values.emplace(std::string(found[k].key),
                           ext ? std::string(value_of[k]) : std::move(found[k].inline_value));
    }
    return out;
}

}  // namespace korvel::paged_index
