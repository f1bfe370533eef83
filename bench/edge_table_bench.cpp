// Edge tables: writes 10,000,000 edges with power-law degrees (their layout counted first, as a
// flush does; the write's time includes drawing the edges, twice), then expands the partners of
// 10,000 random keys through the paged reader (first and second pass over the range cache) and
// through the adjacency, against one random memory read per node. Prints medians of several
// repetitions and their ratios. Run by hand:
//   ./build/cpp/edge_table_bench [edges]
// The memory-speed reference is one random read per node from an array as large as the keys.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/cache/range_source.h"
#include "storage/sst/edges/adjacency.h"
#include "storage/sst/edges/edge_writer.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/store/memory_store.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

NodeId id_from(uint64_t hi, uint64_t lo) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(hi >> (8 * (7 - i)));
    for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(lo >> (8 * (7 - i)));
    return id;
}

template <class T>
T must(StorageResult<T> r, const char* what) {
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
    return std::move(r).value();
}

void must_ok(StorageResult<void> r, const char* what) {
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t target_edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const int reps = 5;
    std::mt19937_64 rng(42);

    // Power-law degrees (Pareto, alpha 1.5), capped at 100,000.
    std::vector<uint32_t> degrees;
    uint64_t total = 0;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (total < target_edges) {
        uint64_t d = static_cast<uint64_t>(std::floor(std::pow(1.0 - unit(rng), -1.0 / 1.5)));
        d = std::clamp<uint64_t>(d, 1, std::min<uint64_t>(100000, target_edges - total));
        degrees.push_back(static_cast<uint32_t>(d));
        total += d;
    }
    const uint64_t keys = degrees.size();

    EdgeSstWriterConfig cfg;
    cfg.edge_type = "KNOWS";
    cfg.expected_keys = keys;
    // Every edge in table order, drawn from `g`: run twice from the same state, as a flush
    // counts its rows' layout before it writes them.
    std::vector<uint64_t> partners_scratch;
    auto each_edge = [&](std::mt19937_64& g, auto&& f) {
        for (uint64_t k = 0; k < keys; ++k) {
            partners_scratch.clear();
            for (uint32_t j = 0; j < degrees[k]; ++j) partners_scratch.push_back(g() % (keys * 4));
            std::sort(partners_scratch.begin(), partners_scratch.end());
            partners_scratch.erase(std::unique(partners_scratch.begin(), partners_scratch.end()), partners_scratch.end());
            for (uint64_t p : partners_scratch) f(id_from(k, 0), id_from(p, p * 0x9E3779B97F4A7C15ull), 1 + (p & 1023));
        }
    };
    auto t0 = Clock::now();
    EdgeLayoutCounter counter;
    std::mt19937_64 counting = rng;
    each_edge(counting, [&](const NodeId& k, const NodeId& p, uint64_t) { must_ok(counter.add(k, p, false), "count"); });
    cfg.layout = counter.finish();
    EdgeSstWriter writer(cfg);
    each_edge(rng, [&](const NodeId& k, const NodeId& p, uint64_t lsn) {
        EdgeRowRef row;
        row.key = k;
        row.partner = p;
        row.lsn = lsn;
        must_ok(writer.push_row(row), "push");
    });
    EdgeSstOutput out = must(std::move(writer).finish(), "finish");
    const double write_s = seconds_since(t0);
    const uint64_t edges_written = out.statistics.edge_count;
    const uint64_t size = out.size_bytes;
    std::string bytes = must(std::move(out).read_all(), "read_all");

    StoreHandle store = make_memory_store();
    if (!store->put("ns/sst/level0/table.edges", bytes, PutMode{}).ok()) return 1;
    auto meta = store->head("ns/sst/level0/table.edges");
    auto source = must(RangeCache::pinned_source(store, *meta), "pin");
    auto paged = must(PagedEdgeReader::open(std::make_shared<PinnedByteSource>(source)), "open");

    std::vector<NodeId> probes;
    for (int i = 0; i < 10000; ++i) probes.push_back(id_from(rng() % keys, 0));

    // Paged reader through the range cache: a first pass (cold) and a second (warm); and the
    // same reader over a source that bypasses the cache, which isolates the reader's own cost.
    auto expand = [&](const PagedEdgeReader& reader, int passes, std::vector<double>& times) {
        uint64_t n = 0;
        for (int r = 0; r < passes; ++r) {
            auto t = Clock::now();
            n = 0;
            for (const NodeId& k : probes) {
                auto rows = must(reader.read_edge_metadata(k), "read_edge_metadata");
                if (rows) n += rows->partners.size();
            }
            times.push_back(seconds_since(t));
        }
        return n;
    };
    std::vector<double> paged_times, direct_times;
    const uint64_t paged_partners = expand(*paged, 2, paged_times);
    PinnedObjectRangeSource uncached = source;
    uncached.cache = nullptr;
    auto direct = must(PagedEdgeReader::open(std::make_shared<PinnedByteSource>(uncached)), "open uncached");
    expand(*direct, reps, direct_times);
    const double paged_direct = median(direct_times);
    const double paged_cold = paged_times[0];
    const double paged_warm = paged_times[1];

    // Adjacency: one build, then expansions.
    Manifest manifest;
    manifest.version = 1;
    SstDescriptor d;
    d.kind = SstKind::EdgesFwd;
    d.scope = "KNOWS";
    d.path = "sst/level0/table.edges";
    manifest.ssts.push_back(d);
    t0 = Clock::now();
    auto adj = must(adjacency::build_adjacency(manifest, NamespacePaths("", "ns"), store, {}, "KNOWS", 0), "build");
    const double build_s = seconds_since(t0);
    std::vector<double> adj_times;
    uint64_t adj_partners = 0, checksum = 0;
    for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        uint64_t n = 0;
        for (const NodeId& k : probes) {
            auto p = adj->partners_of(k);
            if (!p) continue;
            n += p->size();
            for (size_t i = 0; i < p->size(); ++i) checksum += p->partner(i).bytes[15];
        }
        adj_times.push_back(seconds_since(t));
        adj_partners = n;
    }
    const double adj_warm = median(adj_times);
    std::vector<double> batch_times;
    for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        std::vector<uint64_t> counts(probes.size());
        adj->live_counts(probes, counts);
        for (uint64_t c : counts) checksum += c;
        batch_times.push_back(seconds_since(t));
    }
    const double adj_batch = median(batch_times);

    // Memory speed: one dependent-free random read of a 16-byte identifier per node from an
    // array as large as the key array, the floor of any per-node lookup.
    std::vector<NodeId> flat(adj->keys.size());
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = id_from(i, i);
    std::vector<uint64_t> picks;
    for (size_t i = 0; i < probes.size(); ++i) picks.push_back(rng() % flat.size());
    std::vector<double> mem_times;
    for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        for (uint64_t i : picks) checksum += flat[i].bytes[15];
        mem_times.push_back(seconds_since(t));
    }
    const double mem = median(mem_times);

    std::printf("edges written          %llu (%llu keys, %.1f MB object) in %.2f s: %.2f M edges/s\n",
                (unsigned long long)edges_written, (unsigned long long)keys, size / 1e6, write_s, edges_written / write_s / 1e6);
    std::printf("adjacency build        %.2f s\n", build_s);
    std::printf("10,000 expansions      %llu partners (paged) / %llu (adjacency)\n", (unsigned long long)paged_partners,
                (unsigned long long)adj_partners);
    std::printf("paged reader, cold     %.4f s  %.2f M partners/s\n", paged_cold, paged_partners / paged_cold / 1e6);
    std::printf("paged reader, warm     %.4f s  %.2f M partners/s\n", paged_warm, paged_partners / paged_warm / 1e6);
    std::printf("paged reader, no cache %.4f s  %.2f M partners/s\n", paged_direct, paged_partners / paged_direct / 1e6);
    std::printf("adjacency, warm        %.4f s  %.2f M partners/s\n", adj_warm, adj_partners / adj_warm / 1e6);
    std::printf("adjacency, warm, batched live counts %.4f s  %.2f M partners/s\n", adj_batch, adj_partners / adj_batch / 1e6);
    std::printf("random array reads     %.4f s  %.2f M nodes/s\n", mem, picks.size() / mem / 1e6);
    std::printf("ratios (median times): paged cold / adjacency %.1fx, paged warm / adjacency %.1fx, paged without cache / adjacency %.1fx, adjacency / random reads %.2fx, batched adjacency / random reads %.2fx\n",
                paged_cold / adj_warm, paged_warm / adj_warm, paged_direct / adj_warm, adj_warm / mem, adj_batch / mem);
    std::printf("(checksum %llu)\n", (unsigned long long)checksum);
    return 0;
}
