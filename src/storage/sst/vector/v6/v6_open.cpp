/*
 * Opens a segment for queries and estimates the memory it will hold. The footer is opened and
 * checked first because it names the version table, which is opened next. The estimate needs both,
 * so it is taken before they move into the shared object.
 */
#include "storage/sst/vector/v6/v6_open.h"

#include "core/saturating.h"

namespace korvel::vector::v6 {

uint64_t resident_estimate(const Footer& footer, uint64_t version_directory_entries) {
    // Two pages, ten directory entries and one property "city" with a single 5-byte string give
    // 728 + 192 + 720 + 60 + 85 = 1785. Saturation keeps a huge sum at the maximum instead of
    // wrapping to a small one.
    uint64_t total = saturating_add(584 + 144, saturating_mul(96, footer.pages.size()));
    total = saturating_add(total, saturating_mul(72, version_directory_entries));
    for (const FilterPropertyRef& property : footer.filters) {
        total = saturating_add(total, saturating_add(56, property.property.size()));
        for (const auto& v : property.values) {
            const bool holds_bytes = v.value.kind == search_delta::FilterValue::Kind::Str ||
                                     v.value.kind == search_delta::FilterValue::Kind::Bytes;
            total = saturating_add(total, saturating_add(80, holds_bytes ? v.value.bytes.size() : 0));
        }
    }
    return total;
}

StorageResult<OpenedForReads> open_for_reads(std::shared_ptr<const ByteSource> source, const SearchLsmState& state,
                                             const SearchSegmentRef& segment, const VectorIndexDescriptor& descriptor) {
    OpenedSegment opened = KORVEL_TRY(open_segment(*source, state, segment, descriptor));
    auto versions = KORVEL_TRY(search_delta::SearchVersionTable::open(source, opened.footer.binding.version_table));
    const uint64_t resident = resident_estimate(opened.footer, versions.directory().size());
    auto out = std::make_shared<const OpenedVg6Segment>(
        OpenedVg6Segment{std::move(source), std::move(opened.footer), opened.footer_start, std::move(versions)});
    return OpenedForReads{std::move(out), resident};
}

}  // namespace korvel::vector::v6
