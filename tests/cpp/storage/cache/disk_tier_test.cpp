#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "storage/cache/counting_store.h"
#include "storage/cache/disk_config.h"
#include "storage/cache/range_cache_impl.h"
#include "storage/cache/range_source.h"
#include "storage/cache/tier/disk_engine.h"
#include "storage/spool/scoped_env.h"
#include "storage/store/temp_dir.h"

namespace korvel {
namespace {

using testing::CountingStore;
using testing::TempDir;

tier::DiskSettings disk_settings(const std::string& dir) {
    tier::DiskSettings s;
    s.directory = dir;
    s.block_bytes = 16384;
    s.capacity_bytes = 8 * 16384;
    s.write_buffer_bytes = 8192;
    return s;
}

std::string value_of(int i) { return std::string(300 + i, static_cast<char>('a' + i % 26)); }

TEST(DiskTier, RecoversAfterRestartSkippingACorruptedEntry) {
    TempDir dir;
    {
        auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
        for (int i = 0; i < 10; ++i) engine->insert("key" + std::to_string(i), value_of(i));
        engine->flush();
        EXPECT_EQ(*engine->get("key3"), value_of(3));
    }
    // Flip one byte inside the value of key4.
    {
        int fd = ::open((dir.path() + "/" + tier::DiskEngine::kDataFile).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::string block(16384, '\0');
        bool done = false;
        for (off_t b = 0; b < 8 && !done; ++b) {
            ASSERT_EQ(::pread(fd, block.data(), block.size(), b * 16384), 16384);
            size_t at = block.find("key4");
            if (at == std::string::npos) continue;
            char c = static_cast<char>(block[at + 10] ^ 0x5A);
            ASSERT_EQ(::pwrite(fd, &c, 1, b * 16384 + static_cast<off_t>(at) + 10), 1);
            done = true;
        }
        ::close(fd);
        ASSERT_TRUE(done);
    }
    auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
    EXPECT_EQ(engine->stats().recovered, 9u);
    EXPECT_EQ(engine->stats().skipped_corrupt, 1u);
    EXPECT_FALSE(engine->get("key4"));
    for (int i : {0, 3, 5, 9}) EXPECT_EQ(engine->get("key" + std::to_string(i)), value_of(i)) << i;
}

// The buffers are written by a task of the caller's runtime. One that never runs (its runtime
// is shut down, so the task is dropped) must not cost the entries: flush() writes them itself,
// and with both buffers written nothing is turned away for want of room.
TEST(DiskTier, EntriesReachTheDiskWhenNoWorkerWritesThem) {
    TempDir dir;
    Runtime stopped(1);
    stopped.shutdown();
    {
        const Runtime::Use use(&stopped);
        auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
        for (int round = 0; round < 4; ++round) {
            for (int i = round * 10; i < round * 10 + 10; ++i) engine->insert("key" + std::to_string(i), value_of(i));
            engine->flush();
        }
        EXPECT_EQ(engine->stats().dropped, 0u);
    }
    auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
    EXPECT_EQ(engine->stats().recovered, 40u);
    for (int i : {0, 17, 39}) EXPECT_EQ(engine->get("key" + std::to_string(i)), value_of(i)) << i;
}

TEST(DiskTier, RemovalsSurviveARestart) {
    TempDir dir;
    {
        auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
        engine->insert("gone", "old bytes");
        engine->insert("kept", "kept bytes");
        engine->flush();
        engine->remove("gone");
        EXPECT_FALSE(engine->get("gone"));
    }
    {
        auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
        EXPECT_FALSE(engine->get("gone"));
        EXPECT_EQ(engine->get("kept"), "kept bytes");
        // A later insert of the same key is newer than its tombstone.
        engine->insert("gone", "new bytes");
    }
    auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
    EXPECT_EQ(engine->get("gone"), "new bytes");
}

TEST(DiskTier, OldestBlocksAreReclaimedWhenFull) {
    TempDir dir;
    auto engine = tier::DiskEngine::open(disk_settings(dir.path())).value();
    // About 45 entries fill a block; 1000 wrap the eight blocks more than twice.
    for (int i = 0; i < 1000; ++i) {
        engine->insert("k" + std::to_string(i), value_of(i % 7));
        engine->flush();  // keep every entry: a busy engine may drop inserts
    }
    engine->flush();
    EXPECT_FALSE(engine->get("k0"));
    EXPECT_EQ(engine->get("k999"), value_of(999 % 7));
    int found = 0;
    for (int i = 0; i < 1000; ++i) found += engine->get("k" + std::to_string(i)).has_value();
    EXPECT_GT(found, 250);
    EXPECT_LT(found, 400);
}

TEST(DiskTier, RangeCacheServesPagesFromDiskAfterARestart) {
    TempDir dir;
    auto store = std::make_shared<CountingStore>();
    std::string bytes(3 * 4096 + 10, 'q');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(store->put("ns/sst/obj", bytes, PutMode::overwrite()).ok());
    ObjectMeta meta = store->head("ns/sst/obj").value();
    auto read_all = [&](const std::shared_ptr<RangeCache>& cache) {
        auto src = PinnedObjectRangeSource::create(store, meta, *PinnedObjectRangeSource::require_identity(meta), cache).value();
        auto got = RangeCache::read_range(src, 0, bytes.size());
        EXPECT_TRUE(got.ok());
        EXPECT_EQ(std::string(got->view()), bytes);
    };
    {
        auto cache = RangeCache::build(testing::small_disk_config(dir.path())).value();
        EXPECT_EQ(cache->config().nvme_capacity_bytes, 16u * 16384);
        read_all(cache);
        EXPECT_EQ(store->gets.load(), 4);
        // A second cache on the same directory is refused while the first holds it.
        auto second = RangeCache::build(testing::small_disk_config(dir.path()));
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().kind, RangeCacheError::Kind::DirectoryBusy);
        EXPECT_TRUE(second.error().display().starts_with("range cache directory " + dir.path() + " is already in use: "));
    }
    auto cache = RangeCache::build(testing::small_disk_config(dir.path())).value();
    read_all(cache);
    // The three full pages come back from disk; the short last page is never cached.
    EXPECT_EQ(store->gets.load(), 5);
}

// Disk-tier entries are keyed by the persistent identity of the store, so another instance
// of the same storage (a restarted process opens its store anew) finds them, and an instance
// of other storage at the same object path never does.
TEST(DiskTier, EntriesFollowThePersistentIdentityOfTheStore) {
    TempDir dir;
    StoreHandle storage = make_memory_store();
    std::string bytes(2 * 4096, 'q');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    ASSERT_TRUE(storage->put("ns/sst/obj", bytes, PutMode::overwrite()).ok());
    ObjectMeta meta = storage->head("ns/sst/obj").value();
    auto instance = [&](const char* identity) {
        auto s = std::make_shared<CountingStore>(storage);
        s->set_persistent_identity(identity);
        return s;
    };
    auto read_all = [&](const std::shared_ptr<CountingStore>& store, const std::shared_ptr<RangeCache>& cache) {
        auto src = PinnedObjectRangeSource::create(store, meta, *PinnedObjectRangeSource::require_identity(meta), cache)
                       .value();
        auto got = RangeCache::read_range(src, 0, bytes.size());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(std::string(got->view()), bytes);
    };
    auto first = instance("file:/data/a");
    read_all(first, RangeCache::build(testing::small_disk_config(dir.path())).value());
    EXPECT_EQ(first->gets.load(), 2);

    auto cache = RangeCache::build(testing::small_disk_config(dir.path())).value();
    auto same = instance("file:/data/a");
    read_all(same, cache);
    EXPECT_EQ(same->gets.load(), 0);
    auto other = instance("file:/data/b");
    read_all(other, cache);
    EXPECT_EQ(other->gets.load(), 2);
}

TEST(DiskTier, ABrokenDirectoryLeavesReadsUncached) {
    TempDir dir;
    std::string file = dir.sub("not-a-directory");
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    auto built = RangeCache::build(testing::small_disk_config(file + "/cache"));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind, RangeCacheError::Kind::Io);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The process-wide cache is set up by the first pinned source: a bad configuration fails the
// request (and every later one until it is fixed); a busy directory gives the RAM tier alone,
// once, and the process keeps it even after the directory is free again.
TEST(ProcessRangeCache, SetUpOutcomes) {
    RangeCache::reset_process_cache_for_testing();
    TempDir dir;
    auto store = std::make_shared<CountingStore>();
    ASSERT_TRUE(store->put("ns/sst/obj", std::string(5000, 'z'), PutMode::overwrite()).ok());
    ObjectMeta meta = store->head("ns/sst/obj").value();
    {
        testing::ScopedEnv env({{"KORVEL_NVME_CACHE_PATH", dir.path()}, {"KORVEL_NVME_CACHE_MAX_BYTES", std::nullopt}});
        auto bad = RangeCache::pinned_source(store, meta);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message(),
                  "object store error: Generic pinned-object-range error: invalid immutable range cache "
                  "configuration: KORVEL_NVME_CACHE_PATH requires a non-zero KORVEL_NVME_CACHE_MAX_BYTES");
        // Metadata with no pin never touches the process cache.
        ObjectMeta unpinned = meta;
        unpinned.e_tag.reset();
        auto plain = RangeCache::pinned_source(store, unpinned);
        ASSERT_TRUE(plain.ok());
        EXPECT_FALSE(plain->cache);
        EXPECT_TRUE(std::holds_alternative<ObjectIdentity::ImmutablePath>(plain->identity.pin));
    }
    {
        auto holder = RangeCache::build(testing::small_disk_config(dir.path()));
        ASSERT_TRUE(holder.ok());
        testing::ScopedEnv env({{"KORVEL_NVME_CACHE_PATH", dir.path()},
                                {"KORVEL_NVME_CACHE_MAX_BYTES", "1073741824"},
                                {"KORVEL_RANGE_CACHE_NAMESPACE", "deploy/bucket"}});
        auto busy = RangeCache::pinned_source(store, meta);
        ASSERT_TRUE(busy.ok()) << busy.error().message();
        ASSERT_TRUE(busy->cache);
        EXPECT_TRUE(busy->cache->config().memory_only());
        EXPECT_EQ(busy->cache->config().namespace_name, "deploy/bucket");
        auto got = RangeCache::read_range(*busy, 10, 4990);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(std::string(got->view()), std::string(4980, 'z'));
        const int gets = store->gets.load();
        auto again = RangeCache::pinned_source(store, meta);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->cache, busy->cache);
        ASSERT_TRUE(RangeCache::read_range(*again, 10, 4000).ok());
        EXPECT_EQ(store->gets.load(), gets);  // the RAM tier held the page
        holder = err(RangeCacheError::configuration("released"));
        auto later = RangeCache::pinned_source(store, meta);
        ASSERT_TRUE(later.ok());
        EXPECT_EQ(later->cache, busy->cache);
    }
    RangeCache::reset_process_cache_for_testing();
}

}  // namespace
}  // namespace korvel
