// The vector delta segment (.vg6) driver of bench/vector_v6_bench.py.
//
//   vector_v6_bench build <rows file> <reps> [budget bytes]
//     builds one delta from every row of the file (d from the file, two native-filter
//     properties) at the budget (64 MiB by default); prints the median build seconds, object
//     bytes and the peak resident memory the build added.
//   vector_v6_bench query <rows file> <queries file> <k> <reps> <hits file>
//     builds a delta of the rows in memory, then for every query: opens it from its stored
//     bytes (trailer, footer, every check), fetches and decodes the filter posting of
//     "cat" = "c1" and every page, scores the passing rows with the exact scorer and keeps the
//     top k (dot product). Prints the median thread CPU seconds of all queries and writes the
//     first run's hits, best first, as (u32 ordinal, f32 score) pairs.
//
// Row files: u32 n, u32 d, then n * d little-endian f32. Rows are read in blocks, so the
// builder's memory is what the peak shows.
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <queue>

#include "ann/space.h"
#include "bench_util.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/vector/v6/v6_builder.h"
#include "storage/sst/vector/v6/v6_decode.h"

using namespace korvel;
using namespace korvel::vector;

namespace {

struct RowFile {
    std::ifstream in;
    uint32_t n = 0, d = 0;
    explicit RowFile(const char* path) : in(path, std::ios::binary) {
        bench::check(in.good(), "open rows");
        in.read(reinterpret_cast<char*>(&n), 4);
        in.read(reinterpret_cast<char*>(&d), 4);
    }
    std::vector<float> next(size_t rows) {
        std::vector<float> out(rows * d);
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
        return out;
    }
};

SearchLsmState state() {
    SearchLsmState s;
    s.index_name = "bench";
    s.kind = SearchIndexKind::Vector;
    s.catalog_signature = "sig";
    s.generation_id[0] = 1;
    return s;
}

VectorIndexDescriptor descriptor(uint32_t d) {
    VectorIndexDescriptor x;
    x.name = "bench";
    x.label = "Item";
    x.property = "emb";
    x.dim = d;
    x.metric = Metric::Dot;
    x.r = 16;
    x.l_build = 32;
    return x;
}

// A field of /proc/self/status in KiB ("VmRSS:" now, "VmHWM:" the peak).
long status_kb(const char* field) {
    long kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::strtol(line + std::strlen(field), nullptr, 10);
        std::fclose(f);
    }
    return kb;
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Builds a delta of every row of `path`; the finished segment.
v6_external::VectorV6Finished build(const char* path, uint64_t budget) {
    RowFile rows(path);
    v6_external::VectorV6BuildContext ctx;
    ctx.event_ranges = {{0, 1}};
    ctx.complete_filter_properties = {"bucket", "cat"};
    ctx.sst_id[0] = 2;
    v6_external::VectorV6BuildLimits limits;
    limits.memory_budget_bytes = budget;
    auto b = v6_external::VectorV6ExternalBuilder::create(state(), descriptor(rows.d), ctx, limits);
    bench::check(b.ok(), "create");
    v6_external::VectorV6Payload p;
    uint64_t i = 0;
    while (i < rows.n) {
        const size_t chunk = std::min<uint64_t>(4096, rows.n - i);
        const std::vector<float> block = rows.next(chunk);
        for (size_t r = 0; r < chunk; ++r, ++i) {
            p.vector.assign(block.begin() + static_cast<long>(r * rows.d), block.begin() + static_cast<long>((r + 1) * rows.d));
            p.filters.entries["cat"] = search_delta::FilterValue::of_str("c" + std::to_string(i % 4));
            p.filters.entries["bucket"] = search_delta::FilterValue::of_i64(static_cast<int64_t>(i % 1000));
            const uint64_t fp = v6_external::payload_fingerprint(p).value();
            bench::check(b->push({bench::node(i, 1), i + 1, fp}, &p).ok(), "push");
        }
    }
    auto f = std::move(*b).finish();
    bench::check(f.ok() && f->has_value(), "finish");
    return std::move(**f);
}

std::string read_fd(int fd, uint64_t length) {
    std::string out(length, '\0');
    bench::check(fs::pread_full(fd, 0, length, out) == 0 && out.size() == length, "read object");
    return out;
}

int build_mode(int argc, char** argv) {
    const char* path = argv[2];
    const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
    const uint64_t budget = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 67108864;
    std::vector<double> times;
    uint64_t bytes = 0, rows = 0;
    const long rss_before = status_kb("VmRSS:");
    for (int r = 0; r < reps; ++r) {
        const auto t = bench::Clock::now();
        auto f = build(path, budget);
        times.push_back(bench::ms_since(t) / 1e3);
        bytes = f.segment.length;
        rows = f.stats.rows;
    }
    std::printf("build_seconds %.6f\nrows %llu\nobject_bytes %llu\nrss_added_kb %ld\nload %.2f\n", bench::median(times),
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes), status_kb("VmHWM:") - rss_before,
                bench::load_average());
    return 0;
}

int query_mode(int argc, char** argv) {
    bench::check(argc >= 7, "arguments");
    auto finished = build(argv[2], 67108864);
    const SharedBytes object(read_fd(finished.segment.file.get(), finished.segment.length));
    const SearchSegmentRef segment = finished.segment.segment;
    RowFile qf(argv[3]);
    const std::vector<float> queries = qf.next(qf.n);
    const size_t k = std::strtoull(argv[4], nullptr, 10);
    const int reps = std::atoi(argv[5]);
    const VectorIndexDescriptor d = descriptor(qf.d);
    const search_delta::FilterValue wanted = search_delta::FilterValue::of_str("c1");
    std::vector<uint32_t> hits_out;
    std::vector<double> scores;
    v6::DecodedPage page;
    auto one = [&](std::span<const float> q, bool keep) {
        BytesSource source{object};
        auto opened = v6::open_segment(source, state(), segment, d).value();
        std::optional<search_delta::FilterRowSet> allowed;
        for (const auto& f : opened.footer.filters) {
            if (f.property != "cat") continue;
            for (const auto& v : f.values) {
                if (!(v.value == wanted)) continue;
                auto stored = source.read_range(v.block.offset, v.block.offset + v.block.stored_len).value();
                auto raw = v6::block_fetch_and_decode(stored.view(), v.block, v6::kPostingLabel).value();
                allowed = v6::decode_filter_posting(raw, v.cardinality, v.posting == search_delta::FilterPostingKind::Dense,
                                                    segment.live_payload_count)
                              .value();
            }
        }
        // A min-heap of the best k (score, ordinal).
        std::priority_queue<std::pair<float, uint64_t>, std::vector<std::pair<float, uint64_t>>, std::greater<>> top;
        for (const auto& p : opened.footer.pages) {
            auto stored = source.read_range(p.block.offset, p.block.offset + p.block.stored_len).value();
            auto raw = v6::block_fetch_and_decode(stored.view(), p.block, v6::kPageLabel).value();
            bench::check(v6::decode_page_into(raw, p, opened.footer.dimension, page).ok(), "page");
            scores.resize(page.size());
            ann::space::exact_scores(ann::Metric::Dot, page.values.data(), page.dimension, page.size(), q, scores.data());
            for (size_t i = 0; i < page.size(); ++i) {
                if (allowed && !allowed->contains(page.ordinal(i))) continue;
                const float s = static_cast<float>(scores[i]);
                if (top.size() < k) top.emplace(s, page.ordinal(i));
                else if (s > top.top().first) {
                    top.pop();
                    top.emplace(s, page.ordinal(i));
                }
            }
        }
        if (keep) {
            // Best first: (ordinal, f32 score bits) pairs.
            std::vector<uint32_t> pairs;
            while (!top.empty()) {
                pairs.push_back(std::bit_cast<uint32_t>(top.top().first));
                pairs.push_back(static_cast<uint32_t>(top.top().second));
                top.pop();
            }
            hits_out.insert(hits_out.end(), pairs.rbegin(), pairs.rend());
        }
    };
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
        const double t = thread_cpu();
        for (uint32_t i = 0; i < qf.n; ++i) one({queries.data() + static_cast<size_t>(i) * qf.d, qf.d}, r == 0);
        times.push_back(thread_cpu() - t);
    }
    std::ofstream(argv[6], std::ios::binary)
        .write(reinterpret_cast<const char*>(hits_out.data()), static_cast<std::streamsize>(hits_out.size() * 4));
    std::printf("query_seconds %.6f\nobject_bytes %zu\nload %.2f\n", bench::median(times), object.size(),
                bench::load_average());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "vector_v6_bench";
    bench::check(argc >= 3, "arguments: build|query ...");
    const std::string mode = argv[1];
    if (mode == "build") return build_mode(argc, argv);
    if (mode == "query") return query_mode(argc, argv);
    bench::check(false, "mode");
    return 1;
}
