// A vector delta segment opened for queries: the checked footer (open_segment) plus its search
// version table, shared read-only by every round and winner probe of one read, and what holding
// it costs in memory by the read's accounting model.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/vector/v6/v6_decode.h"
#include "storage/store/byte_source.h"

namespace korvel::vector::v6 {

struct OpenedVg6Segment {
    std::shared_ptr<const ByteSource> source;  // the pinned object; every later read goes through it
    Footer footer;
    uint64_t footer_start = 0;
    search_delta::SearchVersionTable versions;
};

struct OpenedForReads {
    std::shared_ptr<const OpenedVg6Segment> segment;
    uint64_t resident_bytes = 0;
};

// open_segment's checks, then the version table the footer names. Reads magic and trailer in one
// request, the footer in one more and the table's header and directory; no payload block.
StorageResult<OpenedForReads> open_for_reads(std::shared_ptr<const ByteSource> source, const SearchLsmState& state,
                                             const SearchSegmentRef& segment, const VectorIndexDescriptor& descriptor);

// The resident estimate of an opened delta (saturating): 584 + 144 + 96 per page + 72 per
// version-directory entry + per filter property 56 + its name + per value 80 + the string or
// byte-string payload.
uint64_t resident_estimate(const Footer& footer, uint64_t version_directory_entries);

}  // namespace korvel::vector::v6
