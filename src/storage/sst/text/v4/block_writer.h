// Appends one zstd-compressed block (posting, dictionary or filter posting block) at the end of
// a segment being written. There is no uncompressed block form.
#pragma once

#include <string_view>

#include "core/error.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::text_v4 {

// Compresses `raw` (1..=512 MiB) at `level` and appends it; its reference carries the offset,
// both lengths, the CRC-32 of the stored bytes and the XXH3-64 of the raw ones. Invariant
// errors name `label`: "text v4 {} raw length is invalid", "... compression failed: {}",
// "... compressed length is invalid".
StorageResult<SearchBlockRef> write_block(paged_index::ScratchFile& out, std::string_view raw, int level,
                                          std::string_view label);

}  // namespace korvel::text_v4
