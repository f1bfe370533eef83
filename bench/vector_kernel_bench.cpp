// The C++ side of bench/vector_kernel_bench.py, on one thread:
//   vector_kernel_bench exact ROWS QUERIES OUT K REPS [avx2|plain]
//     exact top-k by the f64 dot-product score (ann::space::exact_scores, the delta-segment
//     scorer) over every row, one query at a time; the last argument caps the vector units;
//   vector_kernel_bench beam GRAPH QUERIES OUT K REPS EF...
//     decodes a single-object graph and runs the unrestricted graph search at each ef.
// Matrices are u32 rows, u32 columns, then f32 values. Prints one line per measurement:
// "<name> <median thread-CPU seconds for all queries>", and writes the hits (u32 ordinals, k per
// query, per measurement) to OUT for the recall check.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ann/space.h"
#include "bench_util.h"
#include "core/little_endian.h"
#include "storage/sst/vector/vector_graph.h"
#include "storage/sst/vector/vector_graph_search.h"

namespace {

using namespace korvel;

struct Matrix {
    uint32_t rows = 0, cols = 0;
    std::vector<float> values;
    const float* row(size_t i) const { return values.data() + i * cols; }
};

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    bench::check(static_cast<bool>(in), "opening an input file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Matrix read_matrix(const char* path) {
    const std::string data = read_file(path);
    bench::check(data.size() >= 8, "matrix header");
    Matrix m;
    m.rows = le::load<uint32_t>(data.data());
    m.cols = le::load<uint32_t>(data.data() + 4);
    bench::check(data.size() == 8 + size_t{4} * m.rows * m.cols, "matrix size");
    m.values.resize(size_t{m.rows} * m.cols);
    std::memcpy(m.values.data(), data.data() + 8, m.values.size() * 4);
    return m;
}

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Best k by score (ties: smaller ordinal), nearest first.
struct TopK {
    struct Hit {
        double score;
        uint32_t ordinal;
    };
    size_t k;
    std::vector<Hit> heap;  // the worst kept hit in front
    static bool better(const Hit& a, const Hit& b) {
        return a.score > b.score || (a.score == b.score && a.ordinal < b.ordinal);
    }
    void offer(double score, uint32_t ordinal) {
        if (heap.size() < k) {
            heap.push_back({score, ordinal});
            std::push_heap(heap.begin(), heap.end(), better);
        } else if (score > heap.front().score) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = {score, ordinal};
            std::push_heap(heap.begin(), heap.end(), better);
        }
    }
};

void exact_top_k(const Matrix& x, const float* q, size_t k, std::vector<double>& scores,
                 std::vector<uint32_t>& out) {
    constexpr size_t kChunk = 2048;  // scores stay in L1 between scoring and selection
    TopK top{k, {}};
    top.heap.reserve(k + 1);
    scores.resize(kChunk);
    for (size_t at = 0; at < x.rows; at += kChunk) {
        const size_t n = std::min<size_t>(kChunk, x.rows - at);
        ann::space::exact_scores(ann::Metric::Dot, x.row(at), x.cols, n, {q, x.cols}, scores.data());
        // Most rows lose to the kept worst: test four at a time against it.
        size_t i = 0;
        while (top.heap.size() < k && i < n) {
            top.offer(scores[i], static_cast<uint32_t>(at + i));
            ++i;
        }
        for (; i + 4 <= n; i += 4) {
            const double worst = top.heap.front().score;
            if (!(scores[i] > worst || scores[i + 1] > worst || scores[i + 2] > worst || scores[i + 3] > worst)) continue;
            for (size_t j = i; j < i + 4; ++j) {
                if (scores[j] > top.heap.front().score) top.offer(scores[j], static_cast<uint32_t>(at + j));
            }
        }
        for (; i < n; ++i) {
            if (scores[i] > top.heap.front().score) top.offer(scores[i], static_cast<uint32_t>(at + i));
        }
    }
    std::sort(top.heap.begin(), top.heap.end(), TopK::better);
    for (const auto& h : top.heap) out.push_back(h.ordinal);
}

int run_exact(int argc, char** argv) {
    if (argc == 8) {
        const std::string level = argv[7];
        bench::check(level == "avx2" || level == "plain", "vector unit level (avx2 or plain)");
        ann::space::limit_simd(level == "avx2" ? ann::space::Simd::Avx2 : ann::space::Simd::Plain);
    }
    const Matrix x = read_matrix(argv[2]);
    const Matrix queries = read_matrix(argv[3]);
    const size_t k = std::stoul(argv[5]);
    const int reps = std::stoi(argv[6]);
    std::vector<double> scores, times;
    std::vector<uint32_t> hits;
    for (int r = 0; r < reps; ++r) {
        hits.clear();
        const double t = thread_seconds();
        for (size_t i = 0; i < queries.rows; ++i) exact_top_k(x, queries.row(i), k, scores, hits);
        times.push_back(thread_seconds() - t);
    }
    std::printf("exact %.6f\n", bench::median(times));
    std::string out;
    for (uint32_t h : hits) le::append_u32(out, h);
    std::ofstream(argv[4], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}

int run_beam(int argc, char** argv) {
    const std::string object = read_file(argv[2]);
    auto loaded = sst::vector::decode_vector_graph(object);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
        return 1;
    }
    const auto& g = *loaded;
    const Matrix queries = read_matrix(argv[3]);
    const size_t k = std::stoul(argv[5]);
    const int reps = std::stoi(argv[6]);
    std::string out;
    for (int a = 7; a < argc; ++a) {
        const size_t ef = std::stoul(argv[a]);
        std::vector<double> times;
        std::vector<uint32_t> hits;
        for (int r = 0; r < reps; ++r) {
            hits.clear();
            const double t = thread_seconds();
            for (size_t i = 0; i < queries.rows; ++i) {
                auto found = sst::vector::search_graph_unrestricted(g, {queries.row(i), queries.cols}, k, ef);
                bench::check(found.ok(), "graph search");
                for (const auto& h : *found) {
                    hits.push_back(static_cast<uint32_t>(h.id.bytes[12]) << 24 | static_cast<uint32_t>(h.id.bytes[13]) << 16 |
                                   static_cast<uint32_t>(h.id.bytes[14]) << 8 | h.id.bytes[15]);
                }
                for (size_t pad = found->size(); pad < k; ++pad) hits.push_back(0xffffffffu);
            }
            times.push_back(thread_seconds() - t);
        }
        std::printf("beam_ef%zu %.6f\n", ef, bench::median(times));
        for (uint32_t h : hits) le::append_u32(out, h);
    }
    std::ofstream(argv[4], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    korvel::bench::program() = "vector_kernel_bench";
    if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "exact") == 0) return run_exact(argc, argv);
    if (argc >= 8 && std::strcmp(argv[1], "beam") == 0) return run_beam(argc, argv);
    std::fprintf(stderr, "usage: vector_kernel_bench exact ROWS QUERIES OUT K REPS [avx2|plain] | beam GRAPH QUERIES OUT K REPS EF...\n");
    return 2;
}
