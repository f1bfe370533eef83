// CacheConfig: the byte budgets of the process-wide caches, requested through the environment
// and fitted together into one total (KORVEL_CACHE_MAX_BYTES).
#pragma once

#include <array>
#include <cstdint>

namespace korvel {

struct CacheConfig {
    uint64_t total_bytes = 0;
    // The twelve budgets, in the order fitting hands out remainder bytes.
    uint64_t sst_bytes = 0;
    uint64_t decoded_node_rg_bytes = 0;
    uint64_t property_sidecar_bytes = 0;
    uint64_t sst_metadata_bytes = 0;
    uint64_t edge_stream_bytes = 0;
    uint64_t edge_reader_bytes = 0;
    uint64_t bloom_filter_bytes = 0;
    uint64_t search_index_bytes = 0;
    uint64_t cache_path_registry_bytes = 0;
    uint64_t ram_page_cache_bytes = 0;
    uint64_t node_cache_bytes = 0;
    uint64_t adjacency_bytes = 0;

    // The process-wide configuration, read from the environment on the first call (run once;
    // later changes of the environment have no effect).
    static const CacheConfig& global();
    // The requests of the environment, fitted into the total (never fails: unreadable values
    // fall back to their defaults).
    static CacheConfig from_env();
    // The budgets scaled down so that they sum to exactly `total` when they exceed it.
    static CacheConfig fit_to_total(CacheConfig config, uint64_t total);

    std::array<uint64_t*, 12> budgets();
    friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

}  // namespace korvel
