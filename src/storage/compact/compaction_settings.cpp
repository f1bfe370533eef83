#include "storage/compact/compaction_settings.h"

#include "core/env.h"

namespace korvel::compact {

namespace {

// The whole text must be the exact form (no blanks trimmed): anything else means unset.
uint64_t exact_or(const char* name, uint64_t fallback) {
    auto value = env::get(name);
    if (!value) return fallback;
    auto parsed = env::parse_exact_u64(*value);
    return parsed.ok() ? *parsed : fallback;
}

}  // namespace

uint64_t base_bytes_from_env() {
    const uint64_t v = exact_or("KORVEL_COMPACTION_BASE_BYTES", 0);
    return v == 0 ? kDefaultBaseBytes : v;
}

uint64_t level_ratio_from_env() {
    const uint64_t v = exact_or("KORVEL_COMPACTION_LEVEL_RATIO", 0);
    return v < 2 ? kDefaultLevelRatio : v;
}

uint64_t merge_chunk_rows() {
    const uint64_t v = exact_or("KORVEL_COMPACTION_MERGE_CHUNK_ROWS", 0);
    return v == 0 ? kDefaultMergeChunkRows : v;
}

}  // namespace korvel::compact
