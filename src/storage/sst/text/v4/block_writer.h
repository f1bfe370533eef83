// Appends one zstd-compressed block (posting, dictionary or filter posting block) at the end of
// a segment being written. There is no uncompressed block form.
#pragma once

#include <cstdint>
#include <string>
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

// write_block in two steps, so that blocks can be compressed away from the writing thread and
// still be appended in their order: the first does everything that does not depend on where
// the block lands (and is safe to run on any thread), the second appends it.
struct CompressedBlock {
    std::string stored;
    uint32_t raw_len = 0, crc32 = 0;
    uint64_t raw_xxh3 = 0;
};
StorageResult<CompressedBlock> compress_block(std::string_view raw, int level, std::string_view label);
StorageResult<SearchBlockRef> append_block(paged_index::ScratchFile& out, const CompressedBlock& block);

}  // namespace korvel::text_v4
