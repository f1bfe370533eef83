// The byte-range cache's costs: page hits from the RAM tier on 1, 8 and 16 threads (the hit
// path takes no process-wide lock, so throughput should grow with threads), and the miss path
// (load, check, insert) against a local-directory store, next to the same reads made directly
// from the store without a cache. Medians of several repetitions. Last, batches of small reads
// in which most pages miss (a RAM tier smaller than the object): several ranges per call, and
// ranges over several pages, next to the same reads made one by one from the store directly.
// Then point probes of 4 KiB cells in a large local-directory object, each cell read once through
// a fresh cache (the cold lookups of an index), next to the same reads made directly from the
// store and to bare preads of the file.
// Usage: range_cache_bench [repetitions] [cells]   (default 5; "cells" runs the point probes alone,
//        for a profiler)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "storage/cache/range_source.h"
#include "storage/store/local_store.h"
#include "storage/store/memory_store.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kPage = 262144;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "range_cache_bench: %s failed\n", what);
        std::exit(1);
    }
}

// Nanoseconds per item of `n` done between two instants.
double ns_each(Clock::time_point a, Clock::time_point b, uint64_t n) {
    return std::chrono::duration<double, std::nano>(b - a).count() / static_cast<double>(n);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

RangeCacheConfig memory_config(uint64_t ram) {
    RangeCacheConfig c;
    c.namespace_name = "bench";
    c.ram_bytes = ram;
    c.max_entry_bytes = 4u << 20;
    c.page_bytes = kPage;
    return c;
}

PinnedObjectRangeSource source_over(const StoreHandle& store, const std::string& path,
                                     std::shared_ptr<RangeCache> cache) {
    auto meta = store->head(path);
    check(meta.ok(), "head");
    auto id = PinnedObjectRangeSource::require_identity(*meta);
    check(id.has_value(), "identity");
    auto src = PinnedObjectRangeSource::create(store, *meta, *id, std::move(cache));
    check(src.ok(), "source");
    return std::move(src).value();
}

// Nanoseconds per page read of small ranges inside cached pages, per thread, and the total
// page reads per second over all threads.
std::pair<double, double> hits(const PinnedObjectRangeSource& src, uint64_t pages, int threads) {
    const uint64_t per_thread = 400000;
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            for (uint64_t i = 0; i < per_thread; ++i) {
                uint64_t p = rng() % pages;
                auto got = RangeCache::read_range(src, p * kPage + 100, p * kPage + 356);
                if (!got.ok() || got->size() != 256) std::abort();
            }
        });
    }
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double total = static_cast<double>(per_thread) * threads;
    return {secs * 1e9 / per_thread, total / secs};
}

// Batches over an object four times the RAM tier, so most pages miss and are loaded in
// parallel: `ranges` ranges of 4 KiB in random pages per read_ranges call, and reads of three
// pages' span. The peer makes the same reads one by one, directly from the store.
void miss_batches(int reps) {
    const uint64_t pages = 256;
    StoreHandle store = make_memory_store();
    check(store->put("bench/wide", std::string(pages * kPage, 'y'), PutMode::overwrite()).ok(), "put wide");
    auto small = RangeCache::build(memory_config(pages * kPage / 4));
    check(small.ok(), "build small");
    PinnedObjectRangeSource cached = source_over(store, "bench/wide", *small);
    PinnedObjectRangeSource direct = source_over(store, "bench/wide", nullptr);
    const int calls = 300;
    std::vector<double> batch_ns, batch_peer, span_ns, span_peer;
    for (int r = 0; r < reps; ++r) {
        std::mt19937_64 rng(r);
        std::vector<std::vector<ByteRange>> batches(calls);
        for (auto& b : batches)
            for (int i = 0; i < 4; ++i) {
                uint64_t at = (rng() % pages) * kPage + 1000;
                b.push_back({at, at + 4096});
            }
        std::vector<uint64_t> spans(calls);
        for (auto& s : spans) s = (rng() % (pages - 3)) * kPage + 1000;
        auto t0 = Clock::now();
        for (const auto& b : batches) check(RangeCache::read_ranges(cached, b).ok(), "batch");
        auto t1 = Clock::now();
        for (const auto& b : batches)
            for (const ByteRange& x : b) check(RangeCache::read_range(direct, x.start, x.end).ok(), "batch peer");
        auto t2 = Clock::now();
        for (uint64_t s : spans) check(RangeCache::read_range(cached, s, s + 2 * kPage + 100).ok(), "span");
        auto t3 = Clock::now();
        for (uint64_t s : spans) check(RangeCache::read_range(direct, s, s + 2 * kPage + 100).ok(), "span peer");
        auto t4 = Clock::now();
        batch_ns.push_back(ns_each(t0, t1, calls));
        batch_peer.push_back(ns_each(t1, t2, calls));
        span_ns.push_back(ns_each(t2, t3, calls));
        span_peer.push_back(ns_each(t3, t4, calls));
    }
    std::printf("\nMostly-missing reads (RAM tier a quarter of the object, memory store)\n");
    std::printf("%-36s %12.0f ns/call  %6.2fx of direct one by one (%.0f ns)\n", "read_ranges, 4 ranges of 4 KiB",
                median(batch_ns), median(batch_ns) / median(batch_peer), median(batch_peer));
    std::printf("%-36s %12.0f ns/call  %6.2fx of direct (%.0f ns)\n", "read_range over 3 pages", median(span_ns),
                median(span_ns) / median(span_peer), median(span_peer));
}

// Cells of 4 KiB of a 64 MiB local-directory object, in random order, each read once per
// repetition through a fresh memory-only cache reading on a 4 KiB grid; the peers read the same
// cells from the store without a cache, and with pread into one reused buffer.
void cold_cells(int reps) {
    constexpr uint64_t kCell = 4096, kCells = 16384, kPerRep = 2048;
    const std::string dir = (std::filesystem::temp_directory_path() / "korvel-range-bench-cells").string();
    std::filesystem::remove_all(dir);
    auto local = LocalFileObjectStore::open(dir);
    check(local.ok(), "local store");
    StoreHandle store = *local;
    std::string body(kCells * kCell, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
    check(store->put("bench/cells", body, PutMode::overwrite()).ok(), "put cells");
    const int fd = ::open((dir + "/bench/cells").c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open cells");
    std::vector<uint64_t> order(kCells);
    for (uint64_t i = 0; i < kCells; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
    std::vector<double> miss_ns, direct_ns, pread_ns;
    std::vector<char> buf(kCell);
    for (int r = 0; r < reps; ++r) {
        // Cells no earlier repetition read, so that no key text is known yet either.
        const uint64_t* cells = order.data() + (static_cast<uint64_t>(r) * kPerRep) % kCells;
        auto fresh = RangeCache::build(memory_config(256u << 20));
        check(fresh.ok(), "build fresh");
        PinnedObjectRangeSource cached = source_over(store, "bench/cells", *fresh);
        cached.use_grid(kCell, 0);
        check(cached.page_bytes() == kCell, "grid");
        PinnedObjectRangeSource direct = source_over(store, "bench/cells", nullptr);
        auto t0 = Clock::now();
        for (uint64_t i = 0; i < kPerRep; ++i)
            check(RangeCache::read_range(cached, cells[i] * kCell, (cells[i] + 1) * kCell).ok(), "cell miss");
        auto t1 = Clock::now();
        for (uint64_t i = 0; i < kPerRep; ++i) {
            const uint64_t c = cells[(i + kPerRep / 2) % kPerRep];
            check(RangeCache::read_range(direct, c * kCell, (c + 1) * kCell).ok(), "cell direct");
        }
        auto t2 = Clock::now();
        for (uint64_t i = 0; i < kPerRep; ++i) {
            const uint64_t c = cells[(i + kPerRep / 4) % kPerRep];
            check(::pread(fd, buf.data(), kCell, static_cast<off_t>(c * kCell)) == static_cast<ssize_t>(kCell), "pread");
        }
        auto t3 = Clock::now();
        miss_ns.push_back(ns_each(t0, t1, kPerRep));
        direct_ns.push_back(ns_each(t1, t2, kPerRep));
        pread_ns.push_back(ns_each(t2, t3, kPerRep));
    }
    ::close(fd);
    std::filesystem::remove_all(dir);
    const double floor = median(pread_ns);
    std::printf("\nCold 4 KiB cells of a 64 MiB local-directory object, random order (one thread)\n");
    std::printf("%-28s %12.0f ns/cell\n", "pread, one reused buffer", floor);
    std::printf("%-28s %12.0f ns/cell  %6.2fx of pread\n", "direct store read", median(direct_ns),
                median(direct_ns) / floor);
    std::printf("%-28s %12.0f ns/cell  %6.2fx of pread\n", "cache miss (load + insert)", median(miss_ns),
                median(miss_ns) / floor);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    if (reps < 1) reps = 1;
    if (argc > 2 && std::string(argv[2]) == "cells") {
        cold_cells(reps);
        return 0;
    }

    // RAM hits: 64 pages of a 16 MiB object, all cached.
    const uint64_t pages = 64;
    StoreHandle memory = make_memory_store();
    check(memory->put("bench/obj", std::string(pages * kPage, 'x'), PutMode::overwrite()).ok(), "put");
    auto cache = RangeCache::build(memory_config(64u << 20));
    check(cache.ok(), "build");
    PinnedObjectRangeSource hot = source_over(memory, "bench/obj", *cache);
    check(RangeCache::read_range(hot, 0, pages * kPage).ok(), "warm");

    std::printf("RAM hits (256-byte reads inside cached 256 KiB pages)\n");
    std::printf("%8s %16s %18s %10s\n", "threads", "ns/page/thread", "pages/s total", "scaling");
    double base = 0;
    for (int threads : {1, 8, 16}) {
        std::vector<double> ns, rate;
        for (int r = 0; r < reps; ++r) {
            auto [a, b] = hits(hot, pages, threads);
            ns.push_back(a);
            rate.push_back(b);
        }
        double m = median(rate);
        if (threads == 1) base = m;
        std::printf("%8d %16.1f %18.0f %9.2fx\n", threads, median(ns), m, m / base);
    }

    // Miss path against a local directory: every page loaded once through a fresh cache, next
    // to the same pages read directly from the store by an uncached source.
    std::string dir = (std::filesystem::temp_directory_path() / "korvel-range-bench").string();
    std::filesystem::remove_all(dir);
    auto local = LocalFileObjectStore::open(dir);
    check(local.ok(), "local store");
    StoreHandle disk_store = *local;
    const uint64_t cold_pages = 128;
    std::string body(cold_pages * kPage, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    check(disk_store->put("bench/cold", body, PutMode::overwrite()).ok(), "put cold");
    std::vector<double> miss_ns, direct_ns, hit_ns;
    for (int r = 0; r < reps; ++r) {
        auto fresh = RangeCache::build(memory_config(256u << 20));
        check(fresh.ok(), "build fresh");
        PinnedObjectRangeSource cached = source_over(disk_store, "bench/cold", *fresh);
        PinnedObjectRangeSource direct = source_over(disk_store, "bench/cold", nullptr);
        auto t0 = Clock::now();
        for (uint64_t p = 0; p < cold_pages; ++p)
            check(RangeCache::read_range(cached, p * kPage, p * kPage + kPage).ok(), "miss");
        auto t1 = Clock::now();
        for (uint64_t p = 0; p < cold_pages; ++p)
            check(RangeCache::read_range(direct, p * kPage, p * kPage + kPage).ok(), "direct");
        auto t2 = Clock::now();
        for (uint64_t p = 0; p < cold_pages; ++p)
            check(RangeCache::read_range(cached, p * kPage, p * kPage + kPage).ok(), "hit");
        auto t3 = Clock::now();
        miss_ns.push_back(ns_each(t0, t1, cold_pages));
        direct_ns.push_back(ns_each(t1, t2, cold_pages));
        hit_ns.push_back(ns_each(t2, t3, cold_pages));
    }
    std::filesystem::remove_all(dir);
    double miss = median(miss_ns), direct = median(direct_ns), hit = median(hit_ns);
    std::printf("\nWhole 256 KiB pages of a local-directory object (one thread)\n");
    std::printf("%-28s %12.0f ns/page\n", "direct store read (peer)", direct);
    std::printf("%-28s %12.0f ns/page  %6.2fx of direct\n", "cache miss (load + insert)", miss, miss / direct);
    std::printf("%-28s %12.0f ns/page  %6.3fx of direct\n", "cache hit", hit, hit / direct);
    miss_batches(reps);
    cold_cells(reps);
    return 0;
}
