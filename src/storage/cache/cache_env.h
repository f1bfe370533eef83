// How the caches read their environment variables. Every cache variable goes through these
// helpers, so each parsing style (MiB budgets, exact byte counts, switches) is written once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel::cache {

// A budget given in MiB, in bytes: the default when unset, not UTF-8 or not an exact unsigned
// decimal (no trimming); 2^64-1 from 2^44 MiB on.
uint64_t env_mib(const char* name, uint64_t default_mib);

// An exact byte count with surrounding white space ignored. Unset: nothing. With
// `empty_is_unset`, an empty remainder is nothing as well. Otherwise the error text of the
// variable ("{} is not valid UTF-8", "{} must be an exact non-negative byte count: {}").
Result<std::optional<uint64_t>, std::string> env_byte_count(const char* name,
                                                            bool empty_is_unset);

// KORVEL_CACHE_MAX_BYTES, read afresh: the exact byte count, else 1 GiB.
uint64_t total_budget_from_env();

// A switch that is on unless its value is exactly "0".
bool switch_on_unless_zero(const char* name);

// KORVEL_ADJACENCY, read afresh: on for "1", "on", "yes" or "true" (trimmed, any ASCII case).
bool adjacency_enabled();

// A per-snapshot cache budget in bytes: unset gives min(total / 64, 1 MiB); not UTF-8 or not an
// exact byte count (after trimming) gives 0.
uint64_t snapshot_cache_budget_from_env(const char* name);

}  // namespace korvel::cache
