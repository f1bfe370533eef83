/*
 * Decides how many bytes each process-wide cache may use. from_env() gathers the requested
 * budgets, with a switched-off cache requesting 0, and fit_to_total() shrinks them in proportion
 * when together they exceed the total. budgets() gives both the scaling and the remainder step one
 * fixed field order, so equal inputs give equal results.
 */
#include "storage/cache/cache_config.h"

#include <algorithm>

#include "storage/cache/cache_env.h"

namespace korvel {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The pointers refer to this object's own fields, so they must not outlive it or be used for a
// copy.
std::array<uint64_t*, 12> CacheConfig::budgets() {
    return {&sst_bytes,          &decoded_node_rg_bytes, &property_sidecar_bytes,
            &sst_metadata_bytes, &edge_stream_bytes,     &edge_reader_bytes,
            &bloom_filter_bytes, &search_index_bytes,    &cache_path_registry_bytes,
            &ram_page_cache_bytes, &node_cache_bytes,    &adjacency_bytes};
}

// Initialization of a local static runs once even under concurrent first calls, so every caller
// sees the same budgets.
const CacheConfig& CacheConfig::global() {
    // Never destroyed, like every process-wide cache object: a daemon thread may still be
    // inside a read while static objects go away at exit.
    static const CacheConfig* config = new CacheConfig(from_env());
    return *config;
}

// Budgets that already fit are left alone, never scaled up. With the defaults, 3040 MiB are
// requested against 1024 MiB, so a 256 MiB request shrinks to about 86 MiB.
CacheConfig CacheConfig::fit_to_total(CacheConfig c, uint64_t total) {
    c.total_bytes = total;
    auto fields = c.budgets();
    if (total == 0) {
        for (uint64_t* f : fields) *f = 0;
        return c;
    }
    // Twelve 64-bit budgets can overflow 64 bits when summed, and so can the product of a request
    // and the total below.
    unsigned __int128 sum = 0;
    for (uint64_t* f : fields) sum += *f;
    if (sum <= total) return c;
    std::array<uint64_t, 12> requested{};
    unsigned __int128 scaled_sum = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        requested[i] = *fields[i];
        *fields[i] = static_cast<uint64_t>(static_cast<unsigned __int128>(requested[i]) * total / sum);
        scaled_sum += *fields[i];
    }
    // Each budget lost less than one byte to the rounding, so one pass hands out the rest.
    uint64_t left = total - static_cast<uint64_t>(scaled_sum);
    // Requests of 5, 5 and 5 with a total of 10 scale to 3 each, leaving 1 byte; the first field
    // takes it, giving 4, 3, 3.
    while (left > 0) {
        bool gave = false;
        for (size_t i = 0; i < fields.size() && left > 0; ++i) {
            if (*fields[i] < requested[i]) {
                ++*fields[i];
                --left;
                gave = true;
            }
        }
        if (!gave) break;
    }
    return c;
}

CacheConfig CacheConfig::from_env() {
    using cache::env_mib;
    const uint64_t total = cache::total_budget_from_env();
    const bool sst_on = cache::switch_on_unless_zero("KORVEL_SST_CACHE");
    const bool node_on = cache::switch_on_unless_zero("KORVEL_NODE_CACHE");
    const bool adjacency_on = cache::adjacency_enabled();
    CacheConfig c;
    if (sst_on) {
        c.sst_bytes = env_mib("KORVEL_SST_CACHE_BUDGET_MIB", 256);
        c.decoded_node_rg_bytes = env_mib("KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
        c.property_sidecar_bytes = env_mib("KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
        c.sst_metadata_bytes = env_mib("KORVEL_SST_METADATA_CACHE_BUDGET_MIB", 64);
        c.edge_stream_bytes = env_mib("KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
        c.edge_reader_bytes = env_mib("KORVEL_EDGE_READER_CACHE_BUDGET_MIB", 256);
        c.bloom_filter_bytes = env_mib("KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
        uint64_t text = env_mib("KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", 512);
        uint64_t vector = env_mib("KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", 512);
        // Either request may already be saturated at UINT64_MAX, where a plain sum would wrap to a
        // small budget.
        c.search_index_bytes = saturating_add(text, vector);
        c.cache_path_registry_bytes = env_mib("KORVEL_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
    }
    auto ram = cache::env_byte_count("KORVEL_RAM_PAGE_CACHE_MAX_BYTES", true);
    // Unset, blank and malformed values all give 64 MiB, while an explicit 0 is kept.
    c.ram_page_cache_bytes = ram.ok() && ram.value() ? *ram.value() : 67108864;
    c.node_cache_bytes = node_on ? env_mib("KORVEL_NODE_CACHE_BUDGET_MIB", 256) : 0;
    c.adjacency_bytes = adjacency_on ? env_mib("KORVEL_ADJACENCY_BUDGET_MIB", 512) : 0;

    auto search = cache::env_byte_count("KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", true);
    // This value replaces the text and vector requests, but it does not revive a search budget
    // that is already 0, as when the SST caches are off.
    if (search.ok() && search.value() && total != 0 && c.search_index_bytes != 0) {
        // The search-index budget is taken off the top; the rest share what remains.
        uint64_t w = std::min(total, *search.value());
        c.search_index_bytes = 0;
        CacheConfig fitted = fit_to_total(c, total - w);
        // fit_to_total() recorded the reduced total, so the full one is restored.
        fitted.total_bytes = total;
        fitted.search_index_bytes = w;
        return fitted;
    }
    return fit_to_total(c, total);
}

}  // namespace korvel
