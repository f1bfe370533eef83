#include "storage/read/edge_adjacency.h"

#include <mutex>

#include "storage/cache/cache_config.h"
#include "storage/cache/cache_env.h"

namespace korvel::edge_adjacency {

namespace {

std::once_flag g_once;
// Written once under g_once, then only read; never destroyed, since a daemon thread may still be
// inside a read at exit.
std::shared_ptr<AdjacencyCache>& g_cache = *new std::shared_ptr<AdjacencyCache>;

}  // namespace

std::shared_ptr<AdjacencyCache> process_cache() {
    std::call_once(g_once, [] {
        if (!cache::adjacency_enabled()) return;
        const uint64_t budget = CacheConfig::global().adjacency_bytes;
        if (budget > 0) g_cache = std::make_shared<AdjacencyCache>(budget);
    });
    return g_cache;
}

}  // namespace korvel::edge_adjacency
