// The vector base segment driver of bench/vector_v5_bench.py: builds a "KORVVG05" object from
// raw f32 rows through the spooled builder, and searches it over a sweep of list sizes. The
// Python side writes the data, computes recall against NumPy and runs the peers.
//
//   vector_v5_bench build  --rows F --n N --dim D --metric M --object OUT --spool DIR [--budget B]
//   vector_v5_bench search --object OBJ --queries F --nq Q --k K --efs 64,128,... --ids OUT
//
// Prints one JSON object per command on stdout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <fstream>
#include <sstream>

#include "bench_util.h"
#include "storage/sst/vector/v5/external/build.h"
#include "storage/sst/vector/v5/v5_search.h"
#include "storage/store/fs_util.h"

using namespace korvel;
namespace v5 = korvel::sst::vector::v5;
namespace v5x = korvel::sst::vector::v5_external;

namespace {

// The process's peak resident set in bytes.
uint64_t peak_rss() {
    // The scan stops at the first line with the wanted prefix; if the file cannot be read or has
    // no such line, the result is 0.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        // rfind with position 0 tests only the start of the line. strtoull skips the blanks after
        // the six-character prefix and stops at the unit, so "VmHWM:  2048 kB" gives 2048 * 1024 =
        // 2097152 bytes.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}
// Resident bytes at the moment of the call, parsed as in peak_rss but from a field that can also
// fall.
uint64_t current_rss() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// Reads the last eight id bytes as a big-endian number: with bytes 14 and 15 set to 1 and 2 and
// the rest zero, the result is 258. The first eight bytes are ignored.
uint64_t index_of(const NodeId& id) {
    uint64_t v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | id.bytes[i];
    return v;
}

// Unwraps a result by moving the value out, or prints the error after `what` and ends the process
// with status 1, so callers need no error path.
template <class T>
T must(StorageResult<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

int run_build(int argc, char** argv) {
    const std::string rows_path = bench::text_flag(argc, argv, "--rows");
    const uint64_t n = bench::flag(argc, argv, "--n", 0);
    const uint32_t dim = static_cast<uint32_t>(bench::flag(argc, argv, "--dim", 0));
    const std::string metric = bench::text_flag(argc, argv, "--metric");
    const std::string object_path = bench::text_flag(argc, argv, "--object");
    const std::string spool = bench::text_flag(argc, argv, "--spool");
    const uint64_t budget = bench::flag(argc, argv, "--budget", 268435456);
    VectorIndexDescriptor desc;
    desc.name = "bench";
    desc.dim = dim;
    // Any text other than "cosine" or "dot", including a missing flag's, selects Euclidean.
    desc.metric = metric == "cosine" ? Metric::Cosine : metric == "dot" ? Metric::Dot : Metric::Euclidean;
    // Sampled before the writer and the row buffer exist, as the baseline to compare the build's
    // peak with.
    const uint64_t rss_before = current_rss();
    const auto t0 = bench::Clock::now();
    v5x::SpoolWriter writer = must(v5x::SpoolWriter::create({spool, budget, 16384}), "spool");
    int fd = ::open(rows_path.c_str(), O_RDONLY);
    bench::check(fd >= 0, "open rows");
    // Rows stream from the file in chunks, as a compaction streams its winners.
    const uint64_t chunk_rows = 4096;
    std::vector<float> chunk(chunk_rows * dim);
    v5x::RowFilters none;
    for (uint64_t start = 0; start < n; start += chunk_rows) {
        // The last chunk may be short: n = 10000 gives 4096, 4096 and 1808 rows.
        const uint64_t count = std::min(chunk_rows, n - start);
        uint64_t got = 0;
        // The rows file has no header, so row `start` begins at byte start * dim * 4; with dim
        // 128, row 4096 is at 2097152. Comparing `got` as well catches a file shorter than --n
        // rows.
        bench::check(fs::pread_full(fd, start * dim * 4, count * dim * 4, reinterpret_cast<char*>(chunk.data()), got) == 0 &&
                         got == count * dim * 4,
                     "read rows");
        for (uint64_t i = 0; i < count; ++i) {
            // The id is made from the row's position in the whole file, not in the chunk.
            auto r = writer.push_row(bench::node(start + i, 1), std::span<const float>(chunk.data() + i * dim, dim), none);
            bench::check(r.ok(), "push");
        }
    }
    ::close(fd);
    // Move-assigning an empty vector gives the buffer back, which clear() would not, so the row
    // chunk does not add to the memory held during the build.
    chunk = std::vector<float>();
    const double push_ms = bench::ms_since(t0);
    auto out = must(v5x::build(std::move(writer), desc, {}), "build");
    // Counted from the same start as push_ms, so it includes the push phase; the build step alone
    // is the difference.
    const double build_ms = bench::ms_since(t0);
    // must() removed the error layer; the value inside is still an optional and has to hold an
    // object before it is dereferenced below.
    bench::check(out.has_value(), "object");
    // The build's peak, before the object is read back for the check below.
    const uint64_t build_peak = peak_rss();
    std::string bytes;
    bench::check(fs::pread_full(out->file.get(), 0, out->object_len, bytes) == 0, "read object");
    {
        // The file is written before `bytes` is moved into the segment source below, and the scope
        // closes the stream.
        std::ofstream o(object_path, std::ios::binary);
        o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Reopening the finished object checks that it can be read and supplies the page count for the
    // report.
    auto seg = must(v5::open_segment(std::make_shared<BytesSource>(SharedBytes(std::move(bytes))), out->object_len), "open");
    std::printf("{\"push_ms\": %.1f, \"build_ms\": %.1f, \"object_bytes\": %" PRIu64 ", \"pages\": %zu, \"rows_per_page\": %" PRIu64
                ", \"peak_rss_before\": %" PRIu64 ", \"peak_rss\": %" PRIu64 ", \"budget\": %" PRIu64
                ", \"peak_logical\": %" PRIu64 ", \"depth\": %" PRIu64 ", \"load\": %.2f}\n",
                push_ms, build_ms, out->object_len, seg->footer.pages.size(), out->stats.rows_per_page, rss_before, build_peak,
                budget, out->stats.peak_logical_bytes, out->stats.max_depth, bench::load_average());
    return 0;
}

int run_search(int argc, char** argv) {
    const std::string object_path = bench::text_flag(argc, argv, "--object");
    const std::string queries_path = bench::text_flag(argc, argv, "--queries");
    const uint64_t nq = bench::flag(argc, argv, "--nq", 0);
    const uint64_t k = bench::flag(argc, argv, "--k", 10);
    const std::string ids_path = bench::text_flag(argc, argv, "--ids");
    std::vector<uint64_t> efs;
    {
        std::stringstream ss(bench::text_flag(argc, argv, "--efs"));
        std::string item;
        while (std::getline(ss, item, ',')) efs.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    int fd = ::open(object_path.c_str(), O_RDONLY);
    bench::check(fd >= 0, "open object");
    struct stat st {};
    bench::check(::fstat(fd, &st) == 0, "stat object");
    SharedBytes mapped;
    bench::check(fs::map_file(fd, static_cast<uint64_t>(st.st_size), mapped) == 0, "map object");
    ::close(fd);
    // The descriptor is already closed here; a memory mapping stays valid without it.
    auto seg = must(v5::open_segment(std::make_shared<BytesSource>(mapped), static_cast<uint64_t>(st.st_size)), "open");
    // The dimension comes from the object, so the size check below also rejects queries made for
    // another one: 100 queries at dimension 128 must be exactly 51200 bytes.
    const uint32_t dim = seg->footer.dimension;
    std::string qbytes;
    {
        std::ifstream q(queries_path, std::ios::binary);
        qbytes.assign(std::istreambuf_iterator<char>(q), {});
    }
    bench::check(qbytes.size() == nq * dim * 4, "queries size");
    std::vector<float> queries(nq * dim);
    std::memcpy(queries.data(), qbytes.data(), qbytes.size());
    const SearchWorkspacePool pool(uint64_t{1} << 30);
    std::ofstream ids(ids_path, std::ios::binary);
    // Opens the JSON object; each ef adds one entry, and the closing brackets are printed after
    // the loop.
    std::printf("{\"load\": %.2f, \"pages\": %zu, \"sweep\": [", bench::load_average(), seg->footer.pages.size());
    for (size_t e = 0; e < efs.size(); ++e) {
        const v5::SearchParams p = v5::params_for_ef(k, efs[e], seg->footer.pages.size());
        // One slot per query and rank, k per query: with k = 10, rank 2 of query 3 is slot 32.
        // Slots a short result leaves unfilled keep UINT64_MAX, which marks them as no hit.
        std::vector<uint64_t> out(nq * k, UINT64_MAX);
        // Warm the page cache of the mapping once, then time the pass.
        for (int pass = 0; pass < 2; ++pass) {
            const double t = bench::cpu_ns();
            const auto wall = bench::Clock::now();
            for (uint64_t q = 0; q < nq; ++q) {
                auto r = must(v5::search(*seg, std::span<const float>(queries.data() + q * dim, dim), p, {}, pool, ReadContext{}),
                              "search");
                // Both passes write the same slots, and the bound on k keeps a longer result out
                // of the next query's slots.
                for (size_t h = 0; h < r.hits.size() && h < k; ++h) out[q * k + h] = index_of(r.hits[h].id);
            }
            if (pass == 1) {
                // Nanoseconds to seconds: 1000 queries in 5e8 ns of CPU time are 0.5 s, or 2000
                // queries per second.
                const double cpu_s = (bench::cpu_ns() - t) / 1e9;
                std::printf("%s{\"ef\": %" PRIu64 ", \"probe\": %" PRIu64 ", \"qps_cpu\": %.1f, \"qps_wall\": %.1f}", e ? ", " : "",
                            efs[e], p.probe_pages, static_cast<double>(nq) / cpu_s,
                            static_cast<double>(nq) / (bench::ms_since(wall) / 1e3));
            }
        }
        // Blocks follow each other in --efs order without a header, nq * k * 8 bytes each, so a
        // reader needs nq and k to find them: with 100 queries and k = 10, the third ef starts at
        // byte 16000.
        ids.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 8));
    }
    std::printf("]}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "vector_v5_bench";
    if (argc >= 2 && std::strcmp(argv[1], "build") == 0) return run_build(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "search") == 0) return run_search(argc, argv);
    // A missing or unknown command reports on stderr, keeping stdout for JSON, and returns 2,
    // while a failure in must() exits with 1.
    std::fprintf(stderr, "usage: vector_v5_bench build|search ...\n");
    return 2;
}
