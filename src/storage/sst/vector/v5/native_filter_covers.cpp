/*
 * Compares the loaded segment's footer with the descriptor, then with the catalog record, and
 * answers false at the first disagreement. Cheap field comparisons come before the property list
 * and the fingerprint.
 */
#include "storage/sst/vector/v5/native_filter_covers.h"

#include "storage/search_lsm/catalog_signature.h"
#include "storage/sst/predicates/property_predicate.h"

namespace korvel::predicates {

// The null test guards the footer reads that follow, and the variant test guards the statistics.
bool native_filter_covers(uint8_t base_kind, const sst::vector::v5::Segment* base,
                          const SstDescriptor& descriptor, const SearchSegmentRef& record) {
    if (base_kind != 1 || base == nullptr) return false;
    const auto* stats = std::get_if<VectorGraphStats>(&descriptor.kind_specific.value);
    if (stats == nullptr) return false;
    const sst::vector::v5::Footer& f = base->footer;
    if (stats->dim != f.dimension) return false;
    // The segment keeps its metric as a code and the descriptor as text, so code 1 is turned into
    // "dot" before comparing.
    if (stats->metric != sst::vector::v5::metric_name(static_cast<uint8_t>(base->metric))) return false;
    // Three counts must agree: footer points, graph statistics and descriptor rows.
    if (f.point_count != stats->point_count || f.point_count != descriptor.row_count) return false;
    if (f.first_node_id != descriptor.min_key || f.last_node_id != descriptor.max_key) return false;
    // The adoption record: vector statistics with an absolute live count of the base's points.
    if (record.stats.kind != SearchSegmentStats::Kind::Vector ||
        record.stats.live_count.kind != SearchStatValue::Kind::Absolute ||
        record.stats.live_count.absolute != f.point_count) {
        return false;
    }
    if (!all_filter_properties_present(record.complete_filter_properties, f.filter_properties)) return false;
    return search_lsm::legacy_base_fingerprint(descriptor, record.format, record.complete_filter_properties) ==
           record.content_xxh3;
}

}  // namespace korvel::predicates
