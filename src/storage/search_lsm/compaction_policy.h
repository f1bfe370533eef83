// The operator settings of search-index compaction, read strictly: a malformed value is a
// Precondition error naming the variable, never a silent default. Read afresh on every call, so a
// changed environment takes effect at the next compaction pass.
#pragma once

#include <cstdint>

#include "core/env.h"
#include "core/error.h"

namespace korvel::search_lsm {

struct SearchLsmCompactionPolicy {
    uint64_t compact_segments = 6;            // segments merged by one delta run, 2..=max_segments
    uint64_t max_segments = 8;                // segments an index may hold, 2..=32
    uint64_t base_compact_bytes = 8589934592;  // delta bytes that call for a base rewrite
    uint64_t base_stale_percent = 800;        // stale share that calls for a base rewrite
    bool force_base_compaction = false;

    // KORVEL_SEARCH_LSM_MAX_SEGMENTS, _COMPACT_SEGMENTS, _BASE_COMPACT_BYTES,
    // _BASE_STALE_PERCENT, _FORCE_BASE_COMPACTION, read in that order; the first fault ends the
    // call.
    static StorageResult<SearchLsmCompactionPolicy> from_env(const env::Lookup& env = env::process());

    friend bool operator==(const SearchLsmCompactionPolicy&, const SearchLsmCompactionPolicy&) = default;
};

// A segment count: unset gives `fallback`; below 2 fails; above 32 reads as 32.
StorageResult<uint64_t> env_segment_count(const char* name, uint64_t fallback, const env::Lookup& env = env::process());
// A positive byte count or percentage: unset gives `fallback`; 0 fails; no upper bound.
StorageResult<uint64_t> env_positive_u64(const char* name, uint64_t fallback, const env::Lookup& env = env::process());
// KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION: 1/0, true/false, yes/no, on/off in any ASCII case.
StorageResult<bool> env_force_base_compaction(const env::Lookup& env = env::process());

}  // namespace korvel::search_lsm
