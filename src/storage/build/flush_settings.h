// The environment settings of a flush build, each read at the moment a step starts.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace korvel::flush {

// KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS: digits after an optional "+", fitting a u64, not 0;
// anything else (and unset) gives 600.
uint64_t gate_timeout();
// KORVEL_SIDECAR_SORT_MEMORY_BYTES: a decimal byte count of at least 65536; unset gives 8 MiB.
StorageResult<uint64_t> sidecar_sort_memory_bytes();
// KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES: unset - legacy objects without a limit (none);
// "0" - no legacy objects (0); N - legacy objects of at most N bytes.
StorageResult<std::optional<uint64_t>> legacy_index_max_bytes();
// KORVEL_FLUSH_TRACE: on ("1", "true", ...) prints the timeline of each Nodes table build to stderr.
bool trace_enabled();

}  // namespace korvel::flush
