// A writer session opens with the process-wide caches and keeps the SstCache in step with its
// manifest from recovery on.
#include <gtest/gtest.h>

#include "storage/ingest/writer_session.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

TEST(SessionCaches, OpenSharesTheProcessCachesAndPrunesToTheRecoveredManifest) {
    NamespaceStore a{make_memory_store(), NamespacePaths("", "acme")};
    NamespaceStore b{make_memory_store(), NamespacePaths("", "acme")};
    auto first = WriterSession::open(a);
    auto second = WriterSession::open(b);
    ASSERT_TRUE(first.ok() && second.ok());
    const auto& cache = (*first)->sst_cache();
    ASSERT_TRUE(cache);  // the default budgets enable it
    EXPECT_EQ(cache, (*second)->sst_cache());
    EXPECT_EQ((*first)->node_cache(), (*second)->node_cache());
    // The recovered manifest lists no table: nothing under the namespace may be cached.
    const std::string root = a.paths.join({});
    cache->insert_object_bytes(root + "/sst/level0/x.parquet", SharedBytes(std::string("x")));
    EXPECT_FALSE(cache->get_object_bytes(root + "/sst/level0/x.parquet"));
    // Two stores under one namespace path never number their node-cache generations alike.
    EXPECT_NE((*first)->node_cache_generation(0), (*second)->node_cache_generation(0));
}

}  // namespace
}  // namespace korvel
