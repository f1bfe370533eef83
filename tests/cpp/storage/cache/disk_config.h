// A small disk-tier configuration for tests: 4 KiB pages, 16 KiB blocks, 16 blocks.
#pragma once

#include <string>

#include "storage/cache/range_cache_config.h"

namespace korvel::testing {

inline RangeCacheConfig small_disk_config(const std::string& dir) {
    RangeCacheConfig c;
    c.namespace_name = "deploy/bucket";
    c.nvme_path = dir;
    c.ram_bytes = 8u << 20;
    c.max_entry_bytes = 4096;
    c.page_bytes = 4096;
    c.nvme_block_bytes = 16384;
    c.nvme_capacity_bytes = 16 * 16384 + 100;  // lowered to a multiple of 4096 by the build
    c.nvme_write_buffer_bytes = 16384;         // room for the pages of one read while the flusher works
    return c;
}

}  // namespace korvel::testing
