// Paged index build and probe costs at scale.
//   build: the spooled builder against the in-memory one on the same keys: time, and peak
//          resident memory added while building (the spooled one must stay within a fixed
//          budget whatever the key count);
//   probe: one warm point lookup through the range cache (its RAM tier sized to hold the
//          object) over the in-memory store, against the same lookup over the whole object
//          held in memory (a perfect RAM cache);
//   crc:   the page checksum (CRC-32 of one 4096-byte page) on each engine against zlib's crc32.
// Usage: paged_index_bench [keys] [reps] [probe]   (default 10000000 keys, 5 repetitions;
// medians; "probe" builds once and measures the probes alone, for profiling them). The
// probe costs are printed as wall time and as the probing thread's CPU time: on a shared, busy
// machine the wall time also counts the time the thread waited for a core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <ctime>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/hash.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/sst/paged_index/paged_builder.h"
#include "storage/sst/paged_index/paged_lookup.h"
#include "storage/store/memory_store.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSpooledBudgetBytes = 16ull << 20;  // the fixed budget of a spooled build

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "paged_index_bench: %s failed\n", what);
        std::exit(1);
    }
}

std::string key_of(uint64_t n) {
    std::string k(16, '\0');
    const uint64_t x = n * 0x9E3779B97F4A7C15ull;  // spread, but increasing with n in the high half
    for (int i = 0; i < 8; ++i) k[7 - i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) k[15 - i] = static_cast<char>((x >> (8 * i)) & 0xFF);
    return k;
}

// A string property's value: its length varies with n, and sorted values mix the lengths, so
// an equality index over them holds leaves of entries of several shapes.
std::string email_of(uint64_t n) { return "user" + std::to_string(n) + "@example.org"; }

std::string value_of(uint64_t n) {
    std::string v(8, '\0');
    for (int i = 0; i < 8; ++i) v[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return v;
}

// Resets the peak resident set, then reads it (kB) from /proc.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t peak_kb(const char* field = "VmHWM:") {
    std::ifstream s("/proc/self/status");
    std::string line;
    while (std::getline(s, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10);
    return 0;
}

double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// An equality index from email_of(n) to key_of(n), n < keys, stored as "bench-eq.pidx".
void email_index(uint64_t keys, ObjectStore& store) {
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (uint64_t n = 0; n < keys; ++n) entries.emplace_back(email_of(n), n);
    std::sort(entries.begin(), entries.end());
    PagedIndexBuilder b = PagedIndexBuilder::spooled(PagedIndexKind::Equality);
    for (const auto& [email, n] : entries) check(b.push_external(email, key_of(n)).ok(), "push email");
    auto parts = std::move(b).finish_spooled_parts();
    check(parts.ok(), "finish emails");
    check(SpooledObject::upload(std::move(*parts).into_object(), store, "bench-eq.pidx").ok(), "upload emails");
}

struct BuildRun {
    double seconds = 0;
    uint64_t peak_added_kb = 0;
};

BuildRun build(uint64_t keys, bool spooled, PagedIndexParts* keep) {
    const uint64_t before = peak_kb("VmRSS:");
    reset_peak();
    auto start = Clock::now();
    PagedIndexBuilder b = spooled ? PagedIndexBuilder::spooled(PagedIndexKind::NodeLocator)
                                  : PagedIndexBuilder::in_memory(PagedIndexKind::NodeLocator);
    for (uint64_t n = 0; n < keys; ++n) check(b.push_inline(key_of(n), value_of(n)).ok(), "push");
    auto parts = spooled ? std::move(b).finish_spooled_parts() : std::move(b).finish_parts();
    check(parts.ok(), "finish");
    BuildRun r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t peak = peak_kb();
    r.peak_added_kb = peak > before ? peak - before : 0;
    if (keep) *keep = std::move(*parts);
    return r;
}

struct ProbeCost {
    double wall_ns = 0;
    double cpu_ns = 0;
};

// Random keys over the whole index (`hot` 0), or over `hot` keys only, whose pages stay in the
// CPU caches. Per probe.
// Node-locator keys, or with `emails` the keys of an equality index built by email_index.
ProbeCost probe_ns(const PagedRangeSource& src, uint64_t keys, uint64_t probes, uint64_t seed, uint64_t hot = 0,
                   bool emails = false) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> batch(1);
    const double cpu_start = thread_cpu_ns();
    auto start = Clock::now();
    for (uint64_t i = 0; i < probes; ++i) {
        const uint64_t n = hot ? (rng() % hot) * (keys / hot) : rng() % keys;
        batch[0] = emails ? email_of(n) : key_of(n);
        auto got = paged_index::lookup(std::nullopt, src, batch, 0,
                                       emails ? PagedIndexKind::Equality : PagedIndexKind::NodeLocator);
        check(got.ok() && got->values.size() == 1 && got->values.begin()->second == (emails ? key_of(n) : value_of(n)),
              "probe");
    }
    ProbeCost c;
    c.wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(probes);
    c.cpu_ns = (thread_cpu_ns() - cpu_start) / double(probes);
    return c;
}

// Nanoseconds per 4096-byte page: the checksum every page read verifies.
template <class Crc>
double page_crc_ns(const std::string& page, Crc crc) {
    constexpr int kRounds = 20000;
    uint32_t sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) sink += crc(std::string_view(page).substr(i & 7, 4088));
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
    check(sink != 1, "crc");  // keeps the loop
    return ns;
}

void crc_costs(int reps) {
    std::string page(4096, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : page) c = static_cast<char>(rng());
    auto zlib = [](std::string_view s) {
        return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    };
    std::vector<double> base;
    for (int r = 0; r < reps; ++r) base.push_back(page_crc_ns(page, zlib));
    std::printf("crc    page (4088 bytes)  zlib %.0f ns", median(base));
    const std::pair<Crc32Engine, const char*> engines[] = {
        {Crc32Engine::Portable, "portable"}, {Crc32Engine::Clmul, "clmul"}, {Crc32Engine::WideClmul, "wide clmul"}};
    for (const auto& [engine, name] : engines) {
        if (!crc32_engine_available(engine)) continue;
        std::vector<double> ns;
        for (int r = 0; r < reps; ++r)
            ns.push_back(page_crc_ns(page, [e = engine](std::string_view s) { return crc32_with(e, s); }));
        std::printf("  %s %.0f ns (%.1fx)", name, median(ns), median(base) / median(ns));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool probe_only = argc > 3 && std::string(argv[3]) == "probe";
    // Room for the whole object in the RAM tier of the range cache, so probes are warm hits.
    ::setenv("KORVEL_RAM_PAGE_CACHE_MAX_BYTES", "2147483648", 0);
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("keys %llu, node-locator entries (16-byte keys, 8-byte values); load average %.1f\n",
                (unsigned long long)keys, load[0]);

    if (!probe_only) crc_costs(reps);

    // Build: the spooled builder first, so its peak is measured before the in-memory one grows.
    std::vector<double> spool_s, mem_s;
    uint64_t spool_peak = 0, mem_peak = 0;
    PagedIndexParts parts;
    for (int r = 0; r < (probe_only ? 1 : reps); ++r) {
        BuildRun s = build(keys, true, r == 0 ? &parts : nullptr);
        spool_s.push_back(s.seconds);
        spool_peak = std::max(spool_peak, s.peak_added_kb);
    }
    for (int r = 0; r < (probe_only ? 0 : reps); ++r) {
        BuildRun m = build(keys, false, nullptr);
        mem_s.push_back(m.seconds);
        mem_peak = std::max(mem_peak, m.peak_added_kb);
    }
    if (probe_only)
        std::printf("build  spooled %.3f s\n", median(spool_s));
    else
        std::printf("build  spooled %.3f s  in-memory %.3f s  time ratio %.2f\n", median(spool_s), median(mem_s),
                    median(spool_s) / median(mem_s));
    if (!probe_only) std::printf("build  peak memory added: spooled %llu KiB  in-memory %llu KiB  (spooled budget %llu KiB: %s)\n",
                (unsigned long long)spool_peak, (unsigned long long)mem_peak,
                (unsigned long long)(kSpooledBudgetBytes >> 10),
                spool_peak * 1024 <= kSpooledBudgetBytes ? "within" : "EXCEEDED");

    // Probe: the built object stored and pinned, as readers see it.
    const uint64_t object_len = parts.total_len;
    StoreHandle store = make_memory_store();
    check(SpooledObject::upload(std::move(parts).into_object(), *store, "bench.pidx").ok(), "upload");
    auto meta = store->head("bench.pidx");
    check(meta.ok() && meta->size == object_len, "head");
    auto pinned = RangeCache::pinned_source(store, *meta);
    check(pinned.ok(), "pin");
    PinnedPagedRangeSource store_src(*pinned);
    auto whole = store->get("bench.pidx");
    check(whole.ok(), "get");
    PagedBytesSource ram_src(SharedBytes(std::move(whole->bytes)));

    const uint64_t probes = 200000;
    probe_ns(store_src, keys, 10000, 1);  // warm up
    for (uint64_t hot : {uint64_t(0), uint64_t(64)}) {
        std::vector<double> store_ns, ram_ns, store_cpu, ram_cpu;
        for (int r = 0; r < reps; ++r) {
            const ProbeCost s = probe_ns(store_src, keys, probes, 100 + r, hot);
            const ProbeCost m = probe_ns(ram_src, keys, probes, 100 + r, hot);
            store_ns.push_back(s.wall_ns);
            store_cpu.push_back(s.cpu_ns);
            ram_ns.push_back(m.wall_ns);
            ram_cpu.push_back(m.cpu_ns);
        }
        std::printf("probe  %-12s range source over store %.0f ns (cpu %.0f)  whole object in RAM %.0f ns (cpu %.0f)"
                    "  ratio %.2f\n",
                    hot ? "64 hot keys" : "random keys", median(store_ns), median(store_cpu), median(ram_ns),
                    median(ram_cpu), median(store_ns) / median(ram_ns));
    }

    email_index(keys, *store);
    auto eq_meta = store->head("bench-eq.pidx");
    check(eq_meta.ok(), "head emails");
    auto eq_pinned = RangeCache::pinned_source(store, *eq_meta);
    check(eq_pinned.ok(), "pin emails");
    PinnedPagedRangeSource eq_src(*eq_pinned);
    probe_ns(eq_src, keys, 10000, 1, 0, true);  // warm up
    std::vector<double> eq_ns, eq_cpu;
    for (int r = 0; r < reps; ++r) {
        const ProbeCost c = probe_ns(eq_src, keys, probes, 100 + r, 0, true);
        eq_ns.push_back(c.wall_ns);
        eq_cpu.push_back(c.cpu_ns);
    }
    std::printf("probe  email keys   equality index, range source over store %.0f ns (cpu %.0f)\n", median(eq_ns),
                median(eq_cpu));
    return 0;
}
