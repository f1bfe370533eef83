// What finishing a text or vector segment builder hands its caller for upload.
#pragma once

#include <cstdint>

#include "storage/manifest/search_segment.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/store/fs_util.h"

namespace korvel::search_delta {

struct FinishedSearchSegment {
    fs::UniqueFd file;  // an anonymous spool file positioned at 0; closing it deletes it
    uint64_t length = 0;
    SearchSegmentRef segment;
    SearchVersionTableRef version_table;
    uint64_t footer_length = 0;
    uint32_t block_count = 0;  // vector pages, or text dictionary blocks
};

}  // namespace korvel::search_delta
