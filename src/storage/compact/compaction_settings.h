// The environment settings of a compaction pass, read anew each time they are asked for. None
// of them fails: a value that is not an exact unsigned decimal takes its default.
#pragma once

#include <cstdint>

#include "core/env.h"
#include "storage/sst/vector/v5/external/build.h"

namespace korvel::compact {

inline constexpr uint64_t kDefaultBaseBytes = 8388608;
inline constexpr uint64_t kDefaultLevelRatio = 10;
inline constexpr uint64_t kDefaultMergeChunkRows = 16384;

// KORVEL_COMPACTION_BASE_BYTES: the target size of level 1; unset, invalid or 0 gives 8 MiB.
uint64_t base_bytes_from_env();
// KORVEL_COMPACTION_LEVEL_RATIO: growth from one level to the next; unset, invalid or below 2
// gives 10.
uint64_t level_ratio_from_env();
// KORVEL_COMPACTION_MERGE_CHUNK_ROWS: rows of one output batch; unset, invalid or 0 gives 16384.
uint64_t merge_chunk_rows();

// The page settings of a vector index build: KORVEL_VECTOR_PAGE_ROWS (512) and
// KORVEL_VECTOR_BRANCH_FACTOR (8) as exact unsigned decimals, zero accepted (the build refuses
// it); KORVEL_VECTOR_PAGE_ZSTD_LEVEL (3) as a signed 32-bit decimal. Anything else: the default.
sst::vector::v5_external::VectorBuildSettings vector_build_settings(const env::Lookup& env = env::process());

}  // namespace korvel::compact
