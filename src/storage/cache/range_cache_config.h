// RangeCacheConfig: the settings of the byte-range cache, read from the environment and the
// RAM budget of CacheConfig, and validated before anything is created.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/cache/range_cache_error.h"

namespace korvel {

struct RangeCacheConfig {
    std::string namespace_name;          // enters every key; 1 to 1024 bytes
    std::optional<std::string> nvme_path;  // none: memory-only
    uint64_t ram_bytes = 0;
    uint64_t nvme_capacity_bytes = 0;
    uint64_t max_entry_bytes = 0;
    uint64_t page_bytes = 0;
    uint64_t nvme_block_bytes = 0;
    uint64_t nvme_write_buffer_bytes = 0;

    static constexpr uint64_t kAlign = 4096;
    static constexpr uint64_t kKeyTextBytes = 102;

    bool memory_only() const { return !nvme_path.has_value(); }

    // The configuration of the environment with the RAM budget of CacheConfig::global():
    // nothing when that budget is 0, else a validated configuration or a Configuration error.
    static RangeCacheResult<std::optional<RangeCacheConfig>> from_env();
    // The same with the given RAM budget.
    static RangeCacheResult<std::optional<RangeCacheConfig>> from_env_with_ram(uint64_t ram_bytes);
    // The first broken rule, as a Configuration error.
    RangeCacheResult<void> validate() const;
    // The same settings without the disk tier, entry and page sizes lowered to fit the RAM
    // budget; validated.
    RangeCacheResult<RangeCacheConfig> without_disk() const;

    // The trimmed text of a variable; nothing when unset or blank.
    static RangeCacheResult<std::optional<std::string>> env_string(const char* name);
    // An exact byte count; nothing when unset or blank.
    static RangeCacheResult<std::optional<uint64_t>> env_bytes(const char* name);

    // RAM the disk tier's index is estimated to need (0 when memory-only).
    uint64_t disk_index_estimate() const;
    // RAM held by the two write buffers of the disk tier.
    uint64_t write_buffer_reservation() const;
    // RAM left for the RAM tier: ram - reservation - index estimate, each step stopping at 0.
    uint64_t ram_tier_bytes() const;
};

}  // namespace korvel
