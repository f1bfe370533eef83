// Two processes configured with one disk-tier directory: the first owns it through the lock,
// the second cannot build a cache on it, and after the first exits a new cache on the
// directory serves the first process's pages.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/cache/counting_store.h"
#include "storage/cache/disk_config.h"
#include "storage/cache/range_cache_impl.h"
#include "storage/store/temp_dir.h"

namespace korvel {
namespace {

TEST(SharedDirectory, SecondProcessIsLockedOutThenRecoversTheFirstOnesPages) {
    testing::TempDir dir;
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const std::string page_key = "page-of-the-child";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child owns the directory, stores one entry, reports, and waits to be let go.
        auto cache = RangeCache::build(testing::small_disk_config(dir.path()));
        char ok = cache.ok() ? 'y' : 'n';
        if (ok == 'y') {
            auto store = std::make_shared<testing::CountingStore>();
            std::string bytes(8192, 'c');
            (void)store->put("ns/sst/obj", bytes, PutMode::overwrite());
            ObjectMeta meta = store->head("ns/sst/obj").value();
            auto src = PinnedObjectRangeSource::create(store, meta, *PinnedObjectRangeSource::require_identity(meta), *cache);
            if (!src.ok() || !RangeCache::read_range(*src, 0, 8192).ok()) ok = 'n';
            (*cache)->impl().hybrid->disk()->flush();
        }
        (void)::write(to_parent[1], &ok, 1);
        char go;
        (void)::read(to_child[0], &go, 1);
        _exit(0);  // the lock goes with the process
    }
    char ok = 0;
    ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    auto busy = RangeCache::build(testing::small_disk_config(dir.path()));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().kind, RangeCacheError::Kind::DirectoryBusy);
    char go = 'g';
    ASSERT_EQ(::write(to_child[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto owner = RangeCache::build(testing::small_disk_config(dir.path()));
    ASSERT_TRUE(owner.ok()) << owner.error().display();
    // The first store this process registers after the fork gets the number the child's store
    // had, so the same object under the same pin finds the child's pages on disk.
    auto store = std::make_shared<testing::CountingStore>();
    std::string bytes(8192, 'c');
    ASSERT_TRUE(store->put("ns/sst/obj", bytes, PutMode::overwrite()).ok());
    ObjectMeta meta = store->head("ns/sst/obj").value();
    auto src = PinnedObjectRangeSource::create(store, meta, *PinnedObjectRangeSource::require_identity(meta), *owner);
    ASSERT_TRUE(src.ok());
    auto got = RangeCache::read_range(*src, 0, 8192);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got->view()), bytes);
    EXPECT_EQ(store->gets.load(), 0);
}

}  // namespace
}  // namespace korvel
