// The environment settings of a compaction pass, read anew each time they are asked for. None
// of them fails: a value that is not an exact unsigned decimal takes its default.
#pragma once

#include <cstdint>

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

}  // namespace korvel::compact
