#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/cache/counting_store.h"
#include "core/runtime/fetch_pool.h"
#include "storage/cache/range_cache_impl.h"
#include "storage/cache/range_source.h"

namespace korvel {
namespace {

using testing::CountingStore;

RangeCacheConfig memory_config(uint64_t page, uint64_t ram = 64u << 20) {
    RangeCacheConfig c;
    c.namespace_name = "test";
    c.ram_bytes = ram;
    c.max_entry_bytes = std::min<uint64_t>(ram, 4u << 20);
    c.page_bytes = page;
    return c;
}

std::string pattern(size_t n, char salt = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096 + salt) & 0xFF);
    return s;
}

struct Fixture {
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
    std::string bytes;
    std::shared_ptr<RangeCache> cache;
    PinnedObjectRangeSource source;

    Fixture(size_t size, std::optional<RangeCacheConfig> config, char salt = 0,
            std::shared_ptr<RangeCache> shared = nullptr) {
        bytes = pattern(size, salt);
        EXPECT_TRUE(store->put("ns/sst/obj", bytes, PutMode::overwrite()).ok());
        if (shared) cache = shared;
        else if (config) cache = RangeCache::build(*config).value();
        ObjectMeta meta = store->head("ns/sst/obj").value();
        auto id = PinnedObjectRangeSource::require_identity(meta);
        source = PinnedObjectRangeSource::create(store, meta, *id, cache).value();
    }
    std::string read(uint64_t start, uint64_t end) {
        auto got = RangeCache::read_range(source, start, end);
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message());
        return got.ok() ? std::string(got->view()) : std::string();
    }
};

TEST(RangeRead, PagesAreServedFromTheCacheAfterOneLoad) {
    Fixture f(3 * 4096 + 100, memory_config(4096));
    struct Case {
        uint64_t start, end;
        int new_gets;  // on the first read of this case
    } cases[] = {
        {10, 20, 1},               // inside page 0
        {4000, 4200, 1},           // pages 0 (cached) and 1
        {3 * 4096, 3 * 4096 + 100, 1},  // the short last page
        {0, 3 * 4096 + 100, 1},    // only page 2 is new
        {5, 3 * 4096 + 50, 0},
    };
    for (const auto& c : cases) {
        int before = f.store->gets.load();
        EXPECT_EQ(f.read(c.start, c.end), f.bytes.substr(c.start, c.end - c.start));
        EXPECT_EQ(f.store->gets.load() - before, c.new_gets) << c.start << ".." << c.end;
    }
    // A range inside one page is a view of the cached page, not a copy.
    auto a = RangeCache::read_range(f.source, 100, 200).value();
    auto b = RangeCache::read_range(f.source, 150, 160).value();
    EXPECT_EQ(a.data() + 50, b.data());
}

TEST(RangeRead, BoundsAndEmptyRanges) {
    Fixture f(5000, memory_config(4096));
    EXPECT_EQ(f.read(5000, 5000), "");
    EXPECT_EQ(f.read(0, 0), "");
    for (auto [s, e] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 5001}, {10, 5}}) {
        auto got = RangeCache::read_range(f.source, s, e);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "corrupted artefact at ns/sst/obj: requested range " +
                                             std::to_string(s) + ".." + std::to_string(e) +
                                             " is outside pinned object size 5000");
    }
    EXPECT_EQ(f.store->gets.load(), 0);
}

TEST(RangeRead, UncachedSourceReadsTheWholeRangeOnce) {
    Fixture f(20000, std::nullopt);
    EXPECT_EQ(f.read(3, 19999), f.bytes.substr(3, 19996));
    EXPECT_EQ(f.store->gets.load(), 1);
}

// Runs `n` reads of [start, end) at once while the store holds its answers, then lets them go.
std::vector<StorageResult<SharedBytes>> concurrent_reads(Fixture& f, int n, uint64_t start, uint64_t end) {
    f.store->hold();
    std::vector<std::optional<StorageResult<SharedBytes>>> out(n);
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            started.fetch_add(1);
            out[i] = RangeCache::read_range(f.source, start, end);
        });
    // On a loaded machine a thread can be created long before it runs: wait for every one.
    while (f.store->open_now.load() < 1 || started.load() < n) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others join the load
    f.store->release();
    for (auto& t : threads) t.join();
    std::vector<StorageResult<SharedBytes>> results;
    for (auto& o : out) results.push_back(std::move(*o));
    return results;
}

TEST(RangeRead, ConcurrentMissesShareOneLoad) {
    Fixture f(8192, memory_config(4096));
    auto results = concurrent_reads(f, 8, 100, 200);
    EXPECT_EQ(f.store->gets.load(), 1);
    for (auto& r : results) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(std::string(r->view()), f.bytes.substr(100, 100));
    }
}

TEST(RangeRead, FailedLoadFailsEveryWaiterAndIsNotStored) {
    Fixture f(8192, memory_config(4096));
    f.store->failure = ObjectStoreError::generic("Generic InMemory error: down");
    auto results = concurrent_reads(f, 6, 0, 10);
    EXPECT_EQ(f.store->gets.load(), 1);
    for (auto& r : results) {
        ASSERT_FALSE(r.ok());
        // A store failure is not retried around the cache and is not corruption.
        ASSERT_TRUE(r.error().is<storage_error::ObjectStore>()) << r.error().message();
        EXPECT_NE(r.error().message().find("Generic InMemory error: down"), std::string::npos);
    }
    f.store->failure.reset();
    EXPECT_EQ(f.read(0, 10), f.bytes.substr(0, 10));
    EXPECT_EQ(f.store->gets.load(), 2);
}

// An object deleted or replaced under the pin is told apart from a failing store: not-found and
// failed preconditions keep their kind through the cache and around it; others stay generic.
TEST(RangeRead, StoreAnswersKeepTheirKindThroughTheCache) {
    using K = ObjectStoreError::Kind;
    for (bool cached : {true, false}) {
        for (K kind : {K::NotFound, K::Precondition, K::Generic}) {
            Fixture f(8192, cached ? std::optional<RangeCacheConfig>(memory_config(4096)) : std::nullopt);
            f.store->failure = ObjectStoreError{kind, "injected"};
            auto r = RangeCache::read_range(f.source, 0, 10);
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().is_store(kind)) << cached << " " << r.error().message();
            EXPECT_NE(r.error().message().find("injected"), std::string::npos);
        }
    }
}

TEST(RangeRead, PinMismatchFailsEveryWaiterAndCachesNothing) {
    Fixture f(8192, memory_config(4096));
    f.store->rewrite = [](RangedGet& g) { g.meta.e_tag = "replaced"; };
    auto results = concurrent_reads(f, 5, 0, 10);
    EXPECT_EQ(f.store->gets.load(), 1);
    for (auto& r : results) {
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<storage_error::Corrupted>()) << r.error().message();
        EXPECT_NE(r.error().message().find(
                      "authoritative range response ETag Some(\"replaced\") != pinned \"1\" for ns/sst/obj"),
                  std::string::npos)
            << r.error().message();
    }
    f.store->rewrite = nullptr;
    EXPECT_EQ(f.read(0, 10), f.bytes.substr(0, 10));
    EXPECT_EQ(f.store->gets.load(), 2);
}

TEST(RangeRead, ShortBodiesAreRefusedOnBothPaths) {
    for (bool cached : {true, false}) {
        Fixture f(8192, cached ? std::optional(memory_config(4096)) : std::nullopt);
        f.store->rewrite = [](RangedGet& g) { g.bytes.pop_back(); };
        auto got = RangeCache::read_range(f.source, 0, 10);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().is<storage_error::Corrupted>());
        EXPECT_NE(got.error().message().find(cached ? "authoritative range 0..4096 for ns/sst/obj returned 4095 bytes, expected 4096"
                                                    : "range 0..10 returned 9 bytes, expected 10"),
                  std::string::npos)
            << got.error().message();
    }
}

TEST(RangeRead, LongReadKeepsAtMostSixteenPagesInFlight) {
    const uint64_t page = 262144;
    Fixture f(11u << 20, memory_config(page));
    f.store->delay = std::chrono::milliseconds(5);
    const uint64_t start = 100, end = 100 + (10u << 20);
    EXPECT_EQ(f.read(start, end), f.bytes.substr(start, end - start));
    EXPECT_EQ(f.store->gets.load(), 41);
    EXPECT_LE(f.store->max_open.load(), 16);
    EXPECT_GT(f.store->max_open.load(), 1);
}

TEST(RangeRead, ManySourcesShareTheirSourceLimit) {
    Fixture f(40 * 4096, memory_config(4096));
    f.store->delay = std::chrono::milliseconds(5);
    std::vector<ByteRange> ranges;
    for (uint64_t i = 0; i < 40; ++i) ranges.push_back({i * 4096, i * 4096 + 4096});
    auto got = RangeCache::read_ranges(f.source, ranges);
    ASSERT_TRUE(got.ok());
    EXPECT_LE(f.store->max_open.load(), 16);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(std::string(got.value()[i].view()), f.bytes.substr(i * 4096, 4096));
}

TEST(RangeRead, ReadRangesKeepsOrderAndReportsTheFirstFailure) {
    Fixture f(10000, memory_config(4096));
    auto ok = RangeCache::read_ranges(f.source, {{9000, 9100}, {0, 50}, {4000, 5000}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(std::string(ok.value()[0].view()), f.bytes.substr(9000, 100));
    EXPECT_EQ(std::string(ok.value()[1].view()), f.bytes.substr(0, 50));
    EXPECT_EQ(std::string(ok.value()[2].view()), f.bytes.substr(4000, 1000));
    auto bad = RangeCache::read_ranges(f.source, {{0, 10}, {0, 10001}, {5, 1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("requested range 0..10001"), std::string::npos);
    // Into room the caller gives: one buffer per range, or nothing is read.
    const ByteRange asked[] = {{0, 10}, {20, 30}};
    SharedBytes room[3];
    const int gets = f.store->gets.load();
    auto short_room = RangeCache::read_ranges(f.source, asked, std::span<SharedBytes>(room, 1));
    ASSERT_FALSE(short_room.ok());
    EXPECT_EQ(short_room.error().message(), StorageError::invariant("range reads of ns/sst/obj given room for 1 of 2 ranges").message());
    EXPECT_EQ(f.store->gets.load(), gets);
    ASSERT_TRUE(RangeCache::read_ranges(f.source, asked, std::span<SharedBytes>(room, 2)).ok());
    EXPECT_EQ(room[0].view(), f.bytes.substr(0, 10));
    EXPECT_EQ(room[1].view(), f.bytes.substr(20, 10));
    EXPECT_TRUE(room[2].empty());
}

TEST(RangeRead, WrongLengthCachedValueIsRemovedAndReadDirectly) {
    Fixture f(8192, memory_config(4096));
    ImmutableRangeKey key{"ns/sst/obj", f.source.generation_pin, 0, 4096};
    f.cache->impl().hybrid->insert(tier::SharedKey(ImmutableRangeKey::page_name(f.cache->config(), key)), SharedBytes(std::string("xx")));
    EXPECT_EQ(f.read(10, 20), f.bytes.substr(10, 10));
    EXPECT_EQ(f.store->gets.load(), 1);  // one direct read of the range
    EXPECT_EQ(f.read(10, 20), f.bytes.substr(10, 10));
    EXPECT_EQ(f.store->gets.load(), 2);  // the bad entry is gone: the page loads again
    EXPECT_EQ(f.read(10, 20), f.bytes.substr(10, 10));
    EXPECT_EQ(f.store->gets.load(), 2);
}

TEST(RangeRead, MemoryOnlyAdmissionFollowsTheRamBudget) {
    // RAM budget equal to the page: a full page and its key never fit, a short page does.
    Fixture f(4096 + 1000, memory_config(4096, 4096));
    for (int i = 0; i < 2; ++i) f.read(0, 10);
    EXPECT_EQ(f.store->gets.load(), 2);
    for (int i = 0; i < 2; ++i) f.read(4096, 5096);
    EXPECT_EQ(f.store->gets.load(), 3);
}

TEST(RangeRead, StoreInstancesNeverShareEntries) {
    // Two in-memory stores give the same path the same ETag; their pages must stay apart.
    auto cache = RangeCache::build(memory_config(4096)).value();
    Fixture a(5000, std::nullopt, 1, cache);
    Fixture b(5000, std::nullopt, 2, cache);
    ASSERT_EQ(a.source.metadata.e_tag, b.source.metadata.e_tag);
    EXPECT_NE(a.source.generation_pin, b.source.generation_pin);
    EXPECT_EQ(a.read(0, 5000), a.bytes);
    EXPECT_EQ(b.read(0, 5000), b.bytes);
    EXPECT_NE(a.bytes, b.bytes);
    EXPECT_EQ(RangeCache::store_instance_id(a.store), RangeCache::store_instance_id(a.store));
}

TEST(RangeRead, CacheSizingOfTheDefaults) {
    auto cache = RangeCache::build(memory_config(262144, 22605091)).value();
    EXPECT_EQ(cache->config().max_entry_bytes, 4194304u);
    EXPECT_EQ(cache->ram_shards(), 5u);
}


TEST(RangeRead, OnlyPagesMissingFromRamAreLoaded) {
    const uint64_t page = 4096;
    Fixture f(10 * page, memory_config(page));
    for (uint64_t k : {0, 2, 3, 7}) EXPECT_EQ(f.read(k * page + 1, k * page + 2), f.bytes.substr(k * page + 1, 1));
    EXPECT_EQ(f.store->gets.load(), 4);
    f.store->delay = std::chrono::milliseconds(2);
    EXPECT_EQ(f.read(10, 10 * page - 10), f.bytes.substr(10, 10 * page - 20));
    EXPECT_EQ(f.store->gets.load(), 10);  // the six pages the RAM tier lacked
    EXPECT_EQ(f.read(0, 10 * page), f.bytes);
    EXPECT_EQ(f.store->gets.load(), 10);
    // Mixed batches of ranges: hits and misses come back in the order asked.
    Fixture g(10 * page, memory_config(page));
    EXPECT_EQ(g.read(4 * page, 4 * page + 8), g.bytes.substr(4 * page, 8));
    std::vector<ByteRange> ranges{{9 * page, 9 * page + 5}, {4 * page + 1, 4 * page + 9}, {page - 3, page + 3}, {4 * page, 4 * page}};
    auto got = RangeCache::read_ranges(g.source, ranges);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        EXPECT_EQ(std::string((*got)[i].view()), g.bytes.substr(ranges[i].start, ranges[i].end - ranges[i].start)) << i;
    EXPECT_LE(FetchPool::shared().workers(), FetchPool::kMaxWorkers);
}

// A source on a finer grid whose cells start at an origin: a page-sized read at a cell start
// loads one cell, reads across cells and at both ends of the object return the right bytes, and
// a grid the cache cannot keep (not finer than its pages, or a disk tier) is not taken.
TEST(RangeRead, FineGridCellsFollowTheirOrigin) {
    const uint64_t grid = 4096, origin = 64;
    Fixture f(40 * grid + 100, memory_config(8 * grid));
    f.source.use_grid(grid, origin);
    ASSERT_EQ(f.source.page_bytes(), grid);
    struct Case {
        uint64_t start, end;
        int new_gets;
    } cases[] = {
        {origin + 3 * grid, origin + 4 * grid, 1},      // exactly one cell
        {origin + 3 * grid + 5, origin + 3 * grid + 9, 0},
        {0, 10, 1},                                     // the short first cell [0, origin)
        {origin - 1, origin + 1, 1},                    // first cell (held) and cell 1
        {origin + 39 * grid + 50, 40 * grid + 100, 2},  // the last full cell and the short last one
        {origin + 10 * grid - 1, origin + 12 * grid + 1, 4},
    };
    for (const auto& c : cases) {
        const int before = f.store->gets.load();
        EXPECT_EQ(f.read(c.start, c.end), f.bytes.substr(c.start, c.end - c.start)) << c.start << ".." << c.end;
        EXPECT_EQ(f.store->gets.load() - before, c.new_gets) << c.start << ".." << c.end;
    }
    EXPECT_EQ(f.read(0, f.bytes.size()), f.bytes);
    // A second source over the same object and grid (one per probe) finds the cells the first
    // one loaded; a source of another store instance never does.
    ObjectMeta meta = f.store->head("ns/sst/obj").value();
    auto again = PinnedObjectRangeSource::create(f.store, meta, *PinnedObjectRangeSource::require_identity(meta), f.cache).value();
    again.use_grid(grid, origin);
    int before = f.store->gets.load();
    EXPECT_EQ(std::string(RangeCache::read_range(again, origin + 3 * grid, origin + 4 * grid).value().view()),
              f.bytes.substr(origin + 3 * grid, grid));
    EXPECT_EQ(f.store->gets.load() - before, 0);
    Fixture other(40 * grid + 100, std::nullopt, 0, f.cache);
    other.source.use_grid(grid, origin);
    before = other.store->gets.load();
    EXPECT_EQ(other.read(origin + 3 * grid, origin + 4 * grid), other.bytes.substr(origin + 3 * grid, grid));
    EXPECT_EQ(other.store->gets.load() - before, 1);
    // A small grid laid over the tail of an object (its key memo starts near the origin):
    // cells on both sides of the origin load once and are then served from the cache.
    const uint64_t cell = 256, tail = 30 * grid + 100;
    Fixture small(40 * grid + 100, memory_config(8 * grid));
    small.source.use_grid(cell, tail);
    for (int round = 0; round < 2; ++round) {
        struct Read {
            uint64_t start, end;
            int loads;  // on the first round
        } reads[] = {
            {tail, tail + 16, 1},
            {tail - 8, tail + 8, 1},                      // the cell before the origin, then a held one
            {tail + 5 * cell - 4, tail + 5 * cell + 12, 2},  // across two cells
            {100, 120, 1},                                // far below the origin: no memo slot
        };
        for (const auto& r : reads) {
            const int before = small.store->gets.load();
            EXPECT_EQ(small.read(r.start, r.end), small.bytes.substr(r.start, r.end - r.start)) << r.start;
            EXPECT_EQ(small.store->gets.load() - before, round == 0 ? r.loads : 0) << r.start << " round " << round;
        }
    }
    Fixture coarse(10 * grid, memory_config(grid));
    coarse.source.use_grid(2 * grid, origin);
    EXPECT_EQ(coarse.source.page_bytes(), grid);
    EXPECT_EQ(coarse.source.grid_shift, 0u);
}

// A source with a keep policy stores only the loaded pages the policy accepts: the others are
// returned whole and read again next time, pages already cached are still served, and a
// multi-page read assembles kept and unkept pages alike.
TEST(RangeRead, AKeepPolicyDecidesWhichLoadedPagesStay) {
    const uint64_t page = 4096;
    Fixture f(8 * page, memory_config(page));
    EXPECT_EQ(f.read(2 * page, 2 * page + 1), f.bytes.substr(2 * page, 1));  // cached before the policy
    std::vector<uint64_t> asked;
    f.source.keep_loaded = std::make_shared<const std::function<bool(uint64_t, std::string_view)>>(
        [&](uint64_t start, std::string_view bytes) {
            asked.push_back(start);
            EXPECT_EQ(bytes, std::string_view(f.bytes).substr(start, page));
            return start % (2 * page) == 0;  // even pages stay
        });
    struct Case {
        uint64_t start, end;
        int new_gets;
    } cases[] = {
        {4 * page + 1, 4 * page + 9, 1},  // even: kept
        {4 * page + 10, 4 * page + 20, 0},
        {5 * page, 5 * page + 7, 1},      // odd: read, not kept
        {5 * page + 1, 5 * page + 2, 1},
        {2 * page + 5, 2 * page + 6, 0},  // cached earlier: served without asking the policy
        {page - 1, 4 * page + 1, 3},      // pages 0, 1 and 3 load (0 stays), 2 and 4 are held
        {0, 2 * page, 1},                 // page 1 again
    };
    for (const auto& c : cases) {
        const int before = f.store->gets.load();
        EXPECT_EQ(f.read(c.start, c.end), f.bytes.substr(c.start, c.end - c.start)) << c.start << ".." << c.end;
        EXPECT_EQ(f.store->gets.load() - before, c.new_gets) << c.start << ".." << c.end;
    }
    EXPECT_EQ(asked, (std::vector<uint64_t>{4 * page, 5 * page, 5 * page, 0, page, 3 * page, page}));
}

TEST(RangeRead, TheFirstFailedPageInOrderDecidesEvenWhenALaterOneFailsFirst) {
    const uint64_t page = 4096;
    Fixture f(12 * page, memory_config(page));
    EXPECT_EQ(f.read(5 * page, 5 * page + 1), f.bytes.substr(5 * page, 1));  // a RAM hit among the misses
    // Pages 3 and 8 come back short; page 3 answers last.
    f.store->rewrite = [&](RangedGet& g) {
        if (g.range.start == 3 * page) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (g.range.start == 3 * page || g.range.start == 8 * page) g.bytes.pop_back();
    };
    auto got = RangeCache::read_range(f.source, 100, 12 * page - 100);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("authoritative range 12288..16384 for ns/sst/obj returned 4095 bytes, expected 4096"),
              std::string::npos)
        << got.error().message();
    // The same for ranges: the second range's failure wins over the third's earlier one.
    auto ranges = RangeCache::read_ranges(f.source, {{5 * page, 5 * page + 4}, {3 * page, 3 * page + 4}, {8 * page, 8 * page + 4}});
    ASSERT_FALSE(ranges.ok());
    EXPECT_NE(ranges.error().message().find("authoritative range 12288..16384"), std::string::npos)
        << ranges.error().message();
}

// What readers keep beside a source is found by its type and numbers, shared by the source's
// copies, and bounded.
TEST(RangeRead, SourceMemosAreSharedByCopiesAndBounded) {
    Fixture f(8192, memory_config(4096));
    const PinnedObjectRangeSource copy = f.source;
    ASSERT_EQ(copy.memos, f.source.memos);
    SourceMemos& memos = *f.source.memos;
    memos.put<int>(1, 2, std::make_shared<const int>(5));
    EXPECT_EQ(*copy.memos->find<int>(1, 2), 5);
    EXPECT_EQ(copy.memos->find<long>(1, 2), nullptr);
    EXPECT_EQ(copy.memos->find<int>(2, 1), nullptr);
    memos.put<int>(1, 2, std::make_shared<const int>(6));
    EXPECT_EQ(*memos.find<int>(1, 2), 6);
    for (uint64_t i = 1; i < SourceMemos::kMaxEntries; ++i) memos.put<int>(100 + i, 0, std::make_shared<const int>(7));
    EXPECT_NE(memos.find<int>(100 + SourceMemos::kMaxEntries - 1, 0), nullptr);
    memos.put<int>(1000, 0, std::make_shared<const int>(8));
    EXPECT_EQ(memos.find<int>(1000, 0), nullptr);
    memos.put<int>(1, 2, std::make_shared<const int>(9));  // a kept entry may still be replaced
    EXPECT_EQ(*memos.find<int>(1, 2), 9);
}

// Page names are made once per page, also when threads ask for one at the same time: every
// thread gets the one name that won, pages outside the memo's range get none, and the names
// that lost are freed (ASan sees a leak or a double free).
TEST(RangeRead, PageKeyMemoNamesEachPageOnceUnderConcurrentFirstUse) {
    const RangeCacheConfig config = memory_config(4096);
    const PageNamer namer(config, "ns/sst/obj", "pin");
    const uint64_t first = 5, pages = 3 * PageKeyMemo::kChunkSlots + 3;
    auto name_of = [&](uint64_t k) { return namer.key(k * 4096, (k + 1) * 4096); };
    {
        PageKeyMemo memo(namer, first, pages);
        struct Case {
            uint64_t k;
            bool named;
        } cases[] = {{0, false},
                     {first - 1, false},
                     {first, true},
                     {first + PageKeyMemo::kChunkSlots - 1, true},
                     {first + PageKeyMemo::kChunkSlots, true},
                     {first + pages - 1, true},
                     {first + pages, false},
                     {UINT64_MAX, false}};
        for (const auto& c : cases) {
            int made = 0;
            auto make = [&] {
                ++made;
                return name_of(c.k);
            };
            auto key = memo.get(c.k, make);
            EXPECT_EQ(static_cast<bool>(key), c.named) << c.k;
            EXPECT_EQ(made, c.named ? 1 : 0) << c.k;
            if (c.named) {
                EXPECT_EQ(key.view(), namer.name(c.k * 4096, (c.k + 1) * 4096)) << c.k;
                EXPECT_EQ(memo.get(c.k, make).view().data(), key.view().data()) << c.k;
            }
            EXPECT_EQ(made, c.named ? 1 : 0) << c.k;
        }
    }
    for (int round = 0; round < 20; ++round) {
        PageKeyMemo memo(namer, first, pages);
        constexpr int kThreads = 8;
        std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(pages));
        std::atomic<int> ready{0};
        std::atomic<bool> wrong{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // Half the threads from the front, half from the back, so chunks are raced for too.
                for (uint64_t i = 0; i < pages; ++i) {
                    const uint64_t k = t % 2 == 0 ? i : pages - 1 - i;
                    auto key = memo.get(first + k, [&] { return name_of(first + k); });
                    if (key.view() != namer.name((first + k) * 4096, (first + k + 1) * 4096)) wrong = true;
                    seen[t][k] = key.view().data();
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_FALSE(wrong.load());
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "round " << round << " thread " << t;
    }
}

// The memo's page names are the RAM tier's keys too. A page pushed out of the tier is stored
// again under the name the memo kept, and a cache made in place of another (as a reset of the
// process cache makes one) stores and finds pages under names the first one shared, after the
// first one and its entries are gone.
TEST(RangeRead, PageNamesOutliveTheEntriesAndTheCachesThatShareThem) {
    const uint64_t page = 4096;
    // Room for two pages and their names.
    Fixture f(4 * page, memory_config(page, 2 * (page + ImmutableRangeKey::kKeyTextBytes) + 100));
    ASSERT_TRUE(f.source.page_keys);
    for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(f.read(k * page, k * page + 8), f.bytes.substr(k * page, 8));
    EXPECT_EQ(f.store->gets.load(), 4);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(f.read(1, 9), f.bytes.substr(1, 8));
    EXPECT_EQ(f.store->gets.load(), 5);  // pushed out, then loaded and found again

    const std::shared_ptr<PageKeyMemo> memo = f.source.page_keys;
    const ObjectMeta meta = f.source.metadata;
    f.source = PinnedObjectRangeSource();
    f.cache.reset();
    auto second = RangeCache::build(memory_config(page)).value();
    auto again = PinnedObjectRangeSource::create(f.store, meta, *PinnedObjectRangeSource::require_identity(meta), second);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->page_keys, memo);
    for (int i = 0; i < 2; ++i) {
        auto got = RangeCache::read_range(*again, 0, 4 * page);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->view(), f.bytes);
    }
    EXPECT_EQ(f.store->gets.load(), 9);  // four loads into the new cache, then hits
}

// Page names are kept for the store they were read through: every source over that store
// shares them, a second store over the same object names its pages anew (its pins differ), and
// the names go when their store and its sources go, not at some later reader's read.
TEST(RangeRead, PageNamesAreKeptForTheirStoreAndGoWithIt) {
    const uint64_t page = 4096;
    Fixture f(4 * page, memory_config(page));
    Fixture other(4 * page, std::nullopt, 0, f.cache);
    ASSERT_TRUE(f.source.page_keys && other.source.page_keys);
    const ObjectMeta meta = f.source.metadata;
    auto again = PinnedObjectRangeSource::create(f.store, meta, *PinnedObjectRangeSource::require_identity(meta), f.cache);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->page_keys, f.source.page_keys);
    EXPECT_NE(other.source.page_keys, f.source.page_keys);
    EXPECT_EQ(f.read(0, 4 * page), f.bytes);
    EXPECT_EQ(other.read(0, 4 * page), other.bytes);

    const std::weak_ptr<PageKeyMemo> names = f.source.page_keys;
    again = PinnedObjectRangeSource();
    f.source = PinnedObjectRangeSource();
    EXPECT_FALSE(names.expired());  // the store still keeps them
    f.store.reset();
    EXPECT_TRUE(names.expired());
    EXPECT_EQ(other.read(0, 4 * page), other.bytes);  // the other store's pages are still found
    EXPECT_EQ(other.store->gets.load(), 4);
}

}  // namespace
}  // namespace korvel
