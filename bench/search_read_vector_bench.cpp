// Vector reads across a search-store generation: a version 5 base of N vectors (dimension 128,
// k 10) alone and with 4 deltas of rewrites, deletes and inserts, against an exact scan of the
// same final vectors (the exact f64 scorer over every live row, a bounded heap of k). Queries
// run one after another on this thread; every figure is the median of 3 passes, printed as
// queries per second of wall time and CPU microseconds per query, with recall@k of the read
// against the scan, the ratios of the medians, peak RSS and the machine's load.
//
//   search_read_vector_bench [--rows 200000] [--queries 100] [--delta-writes 2000] [--ef 512]
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "ann/space.h"
#include "bench_util.h"
#include "search_lsm_manifest.h"
#include "storage/search_read/vector_search.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/vector/v5/external/build.h"
#include "storage/sst/vector/v5/v5_reader.h"
#include "storage/sst/vector/v6/v6_builder.h"
#include "storage/sst/vector/v6/v6_open.h"
#include "storage/store/fs_util.h"

using namespace korvel;
namespace v5x = korvel::sst::vector::v5_external;
namespace v6x = korvel::vector::v6_external;
using search_lsm_read::OpenedVectorSegment;

namespace {

constexpr uint32_t kDim = 128;
// The report prints "recall@10" as fixed text, so those labels have to change along with this
// value.
constexpr uint64_t kK = 10;

// Builders, readers and searches all take their descriptor from here, which keeps metric, property
// and dimension the same throughout.
VectorIndexDescriptor descriptor() { return search_lsm_test::cosine_vector_index("bench", "Doc", "emb", kDim); }

// The delta builder and the delta reader each call this, so a segment is opened against the same
// index name, signature and generation id that it was built with.
SearchLsmState state() {
    SearchLsmState s;
    s.index_name = "bench";
    s.kind = SearchIndexKind::Vector;
    s.catalog_signature = "sig";
    s.generation_id[0] = 1;
    return s;
}

// Points around 256 centres, as embeddings tend to be.
struct Gen {
    // The fixed seed and the order of calls decide all data: first the centres, then the base, the
    // deltas and the queries.
    std::mt19937_64 rng{20261217};
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> centres;
    Gen() {
        for (int c = 0; c < 256; ++c) {
            std::vector<float> v(kDim);
            for (float& x : v) x = g(rng);
            centres.push_back(std::move(v));
        }
    }
    std::vector<float> point() {
        const auto& c = centres[rng() % centres.size()];
        std::vector<float> v(kDim);
        // Each coordinate is the centre's plus normal noise scaled by 0.6, so a draw of 0.5 moves
        // it by 0.3. Queries come from the same function and therefore land near the same centres
        // as the rows.
        for (uint32_t j = 0; j < kDim; ++j) v[j] = c[j] + 0.6f * g(rng);
        return v;
    }
};

std::string read_file(int fd, uint64_t length) {
    std::string out;
    bench::check(fs::pread_full(fd, 0, length, out) == 0, "read built object");
    return out;
}

// Rows are spooled to files under `dir` in ascending NodeId order, built into one object, then
// read back and opened from memory. Only `base` is set in the result; open_delta fills `delta` and
// `ref` instead.
OpenedVectorSegment open_base(const std::map<NodeId, std::vector<float>>& rows, const std::string& dir) {
    auto writer = v5x::SpoolWriter::create(VectorV5ExternalSettings{dir, 268435456, 16384});
    bench::check(writer.ok(), "v5 spool");
    for (const auto& [id, v] : rows) bench::check(writer->push_row(id, v, {}).ok(), "v5 push");
    v5x::VectorBuildSettings settings;
    auto built = v5x::build(std::move(*writer), descriptor(), settings);
    bench::check(built.ok() && built->has_value(), "v5 build");
    std::string bytes = read_file((*built)->file.get(), (*built)->object_len);
    auto seg = sst::vector::v5::open_segment(std::make_shared<BytesSource>(SharedBytes(std::move(bytes))),
                                             (*built)->object_len);
    bench::check(seg.ok(), "v5 open");
    OpenedVectorSegment out;
    out.base = *seg;
    return out;
}

// Builds and opens one delta. `net` is the change in the number of live rows that these writes
// cause, and `n` gives the delta its event range [n, n + 1) and its id, so it must differ between
// deltas.
OpenedVectorSegment open_delta(const std::map<NodeId, std::pair<uint64_t, std::optional<std::vector<float>>>>& writes,
                               int64_t net, uint8_t n) {
    v6x::VectorV6BuildContext context;
    context.event_ranges = {{n, static_cast<uint64_t>(n) + 1}};
    context.sst_id[15] = n;
    auto builder = v6x::VectorV6ExternalBuilder::create(state(), descriptor(), context, v6x::VectorV6BuildLimits{}, net);
    bench::check(builder.ok(), "v6 create");
    for (const auto& [id, w] : writes) {
        // A mutation starts out as a delete, with the canonical suppression fingerprint and no
        // payload. If there is a vector, the payload is filled in and its own fingerprint takes
        // over.
        v6x::VectorV6Mutation m{id, w.first, search_delta::kCanonicalSuppressionFingerprint};
        std::optional<v6x::VectorV6Payload> payload;
        if (w.second) {
            payload.emplace();
            payload->vector = *w.second;
            m.fingerprint = v6x::payload_fingerprint(*payload).value();
        }
        // A null payload pointer goes with a delete. Otherwise it points at the local `payload`,
        // which stays alive for the length of the call.
        bench::check(builder->push(m, payload ? &*payload : nullptr).ok(), "v6 push");
    }
    auto finished = std::move(*builder).finish();
    bench::check(finished.ok() && finished->has_value(), "v6 finish");
    auto& f = **finished;
    std::string bytes = read_file(f.segment.file.get(), f.segment.length);
    auto opened = vector::v6::open_for_reads(std::make_shared<BytesSource>(SharedBytes(std::move(bytes))), state(),
                                             f.segment.segment, descriptor());
    bench::check(opened.ok(), "v6 open");
    OpenedVectorSegment out;
    out.delta = opened->segment;
    out.ref = f.segment.segment;
    return out;
}

// The exact top k of the live rows, best first (cosine: highest first, ties by NodeId).
std::vector<ann::ScoredVectorHit> exact_scan(const std::vector<std::pair<NodeId, std::vector<float>>>& live,
                                             std::span<const float> q) {
    // The order returns true when `a` is the better hit. The standard heap keeps the greatest
    // element in front, which under this order is the worst hit kept, the one to drop next.
    auto worse = [](const ann::ScoredVectorHit& a, const ann::ScoredVectorHit& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    };
    std::vector<ann::ScoredVectorHit> heap;
    // The heap briefly holds one hit more than k, 11 here, between the push and the pop.
    heap.reserve(kK + 1);
    for (const auto& [id, v] : live) {
        // The score is narrowed to float before it is compared, so two rows whose scores differ
        // only beyond float precision count as a tie and go by NodeId.
        heap.push_back({id, static_cast<float>(ann::space::exact_score(ann::Metric::Cosine, v, q))});
        std::push_heap(heap.begin(), heap.end(), worse);
        if (heap.size() > kK) {
            std::pop_heap(heap.begin(), heap.end(), worse);
            heap.pop_back();
        }
    }
    // Sorting ascending under this order puts the best hit first.
    std::sort_heap(heap.begin(), heap.end(), worse);
    return heap;
}

struct Timing {
    double qps = 0;
    double cpu_us = 0;
};

// Runs the whole query list three times and takes the medians of wall time and CPU time
// separately, so the two may come from different passes. With 100 queries, a median of 0.5 s gives
// 200 queries per second, and 0.5 s of CPU gives 5,000 microseconds per query.
template <class F>
Timing time_queries(const std::vector<std::vector<float>>& queries, F&& run) {
    std::vector<double> wall, cpu;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t = bench::Clock::now();
        const double c = bench::cpu_ns();
        for (const auto& q : queries) run(q);
        wall.push_back(bench::ns_since(t));
        cpu.push_back(bench::cpu_ns() - c);
    }
    const double n = static_cast<double>(queries.size());
    return {n / (bench::median(wall) / 1e9), bench::median(cpu) / n / 1e3};
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "search_read_vector_bench";
    const uint64_t rows = bench::flag(argc, argv, "--rows", 200000);
    const uint64_t nq = bench::flag(argc, argv, "--queries", 100);
    const uint64_t delta_writes = bench::flag(argc, argv, "--delta-writes", 2000);
    const uint64_t ef = bench::flag(argc, argv, "--ef", 512);
    const std::string dir = std::filesystem::temp_directory_path().string() + "/korvel-search-read-vector-bench";
    std::filesystem::create_directories(dir);

    Gen gen;
    std::map<NodeId, std::vector<float>> base_rows;
    for (uint64_t i = 0; i < rows; ++i) base_rows[bench::node(i, 1)] = gen.point();
    const auto t_build = bench::Clock::now();
    std::vector<OpenedVectorSegment> base_only = {open_base(base_rows, dir)};
    const double base_build_s = bench::ms_since(t_build) / 1e3;

    // Four deltas: 80% rewrites of existing nodes, 10% deletes, 10% new nodes.
    std::map<NodeId, std::vector<float>> live = base_rows;
    // Both lists share the one base built above, so the comparison differs only in the deltas.
    std::vector<OpenedVectorSegment> generation = base_only;
    uint64_t lsn = 1, next_new = rows;
    for (uint8_t d = 0; d < 4; ++d) {
        std::map<NodeId, std::pair<uint64_t, std::optional<std::vector<float>>>> writes;
        for (uint64_t w = 0; w < delta_writes; ++w) {
            const uint64_t roll = gen.rng() % 10;
            // A roll of 0 to 7 rewrites, 8 deletes and 9 adds a node with an unused number.
            // Rewrites and deletes draw from the base's ids, so they can hit a node that an
            // earlier delta deleted; such a rewrite brings it back.
            const NodeId id = roll == 9 ? bench::node(next_new++, 1) : bench::node(gen.rng() % rows, 1);
            // Writes are keyed by node, so a second write to the same node within a delta replaces
            // the first, and the delta may end up with fewer entries than `delta_writes`.
            if (roll == 8) writes[id] = {lsn++, std::nullopt};
            else writes[id] = {lsn++, gen.point()};
        }
        int64_t net = 0;
        for (const auto& [id, w] : writes) {
            // Compares whether the row exists after the write with whether it existed before, so
            // `live` must be read ahead of its update below. A new node adds 1, a rewrite of a
            // live one 0, a delete of a live one -1 and a delete of a missing one 0.
            net += (w.second ? 1 : 0) - (live.count(id) ? 1 : 0);
            if (w.second) live[id] = *w.second;
            else live.erase(id);
        }
        // Deltas are numbered 1 to 4 and appended oldest first, behind the base.
        generation.push_back(open_delta(writes, net, static_cast<uint8_t>(d + 1)));
    }
    // The scan gets a flat copy, so its time goes into scoring and not into walking a tree.
    std::vector<std::pair<NodeId, std::vector<float>>> live_rows(live.begin(), live.end());

    std::vector<std::vector<float>> queries;
    for (uint64_t i = 0; i < nq; ++i) queries.push_back(gen.point());

    const SearchWorkspacePool pool(SearchWorkspacePool::kDefaultBytes);
    const VectorIndexDescriptor index = descriptor();
    // `total` is the number of live rows in the segments passed: `rows` for the base alone,
    // `live.size()` once the deltas are applied.
    auto run = [&](const std::vector<OpenedVectorSegment>& segs, uint64_t total, std::span<const float> q) {
        auto r = search_lsm_read::search_opened_segments(segs, index, total, q, {}, kK, ef, pool, ReadContext{});
        bench::check(r.ok() && r->kind == search_lsm_read::VectorSearchOutcome::Kind::Hits, "vector read");
        return std::move(r->hits);
    };

    // Recall of both reads against the scan of their own final state.
    std::vector<std::pair<NodeId, std::vector<float>>> base_live(base_rows.begin(), base_rows.end());
    uint64_t found_base = 0, found_gen = 0, wanted = 0;
    for (const auto& q : queries) {
        // Each read has its own set of right answers, because the deltas change which rows are
        // live and where they lie.
        std::set<NodeId> tb, tg;
        for (const auto& h : exact_scan(base_live, q)) tb.insert(h.id);
        for (const auto& h : exact_scan(live_rows, q)) tg.insert(h.id);
        for (const auto& h : run(base_only, rows, q)) found_base += tb.count(h.id);
        for (const auto& h : run(generation, live.size(), q)) found_gen += tg.count(h.id);
        // Recall is hits found over hits wanted, summed over all queries: 100 queries want 1,000,
        // and 973 found print 0.973. The count assumes at least k live rows.
        wanted += kK;
    }

    const Timing t_base = time_queries(queries, [&](const auto& q) { run(base_only, rows, q); });
    const Timing t_gen = time_queries(queries, [&](const auto& q) { run(generation, live.size(), q); });
    const Timing t_scan = time_queries(queries, [&](const auto& q) { exact_scan(live_rows, q); });

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("vector rows %llu dim %u k %llu ef %llu deltas 4 x %llu writes queries %llu (base built in %.1f s)\n",
                static_cast<unsigned long long>(rows), kDim, static_cast<unsigned long long>(kK),
                static_cast<unsigned long long>(ef), static_cast<unsigned long long>(delta_writes),
                static_cast<unsigned long long>(nq), base_build_s);
    std::printf("base alone:      %8.1f qps  %9.1f cpu us/query  recall@10 %.3f\n", t_base.qps, t_base.cpu_us,
                static_cast<double>(found_base) / static_cast<double>(wanted));
    std::printf("base + 4 deltas: %8.1f qps  %9.1f cpu us/query  recall@10 %.3f\n", t_gen.qps, t_gen.cpu_us,
                static_cast<double>(found_gen) / static_cast<double>(wanted));
    std::printf("exact scan:      %8.1f qps  %9.1f cpu us/query\n", t_scan.qps, t_scan.cpu_us);
    // The second ratio is one of times, so the rates are swapped: 300 qps for the base and 200
    // with deltas give 1.50x the time.
    std::printf("ratio base+deltas / exact scan qps %.2fx; base+deltas / base alone time %.2fx (goal <= 2x)\n",
                t_gen.qps / t_scan.qps, t_base.qps / t_gen.qps);
    std::printf("peak_rss_mib %.1f load %.2f\n", static_cast<double>(usage.ru_maxrss) / 1024.0, bench::load_average());
    std::filesystem::remove_all(dir);
    return 0;
}
