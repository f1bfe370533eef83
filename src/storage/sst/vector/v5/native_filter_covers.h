// Whether an adopted vector base answers search filters natively: the loaded version 5 segment
// must be exactly the one the search catalog recorded when it adopted the older whole-index
// object. Lives beside the reader because it needs the opened segment.
#pragma once

#include <cstdint>

#include "storage/manifest/search_segment.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/vector/v5/v5_reader.h"

namespace korvel::predicates {

// True only when `base_kind` is 1 (a version 5 segment, given as `base`) and the segment agrees
// with the descriptor of the object it was adopted from (dimension, metric, point and row
// counts, smallest and largest keys), the record holds the segment's absolute live count, every
// filter property the record lists is one of the segment's, and the record's fingerprint is the
// legacy-base fingerprint of the descriptor. Never fails; any other base (a legacy graph, null)
// gives false.
bool native_filter_covers(uint8_t base_kind, const sst::vector::v5::Segment* base,
                          const SstDescriptor& descriptor, const SearchSegmentRef& record);

}  // namespace korvel::predicates
