// BLAKE3 throughput at each SIMD width this processor runs (the plain path, AVX2, AVX-512), in one
// run on the same bytes, for inputs from one chunk to a large manifest body; and the same input fed
// in 16 KiB and 64 KiB steps. Each figure is the best of `--reps` timings (the machine is shared:
// the best is the least disturbed), each timing hashing at least ~2 MB. A second table gives the
// time of short runs of whole chunks (plus the byte that keeps the last chunk open), where the
// choice between a part-filled vector pass and one chunk at a time is made.
// Usage: blake3_bench [--reps R]   (default 40)
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "core/blake3.h"

using namespace korvel;
using namespace korvel::bench;

namespace {

// GB/s of `hash_once` over `bytes`, the best of `reps` timings.
template <class F>
double best_gbps(size_t bytes, uint64_t reps, F hash_once) {
    const uint64_t per_timing = std::max<uint64_t>(1, (2u << 20) / bytes);
    double best_ns = 1e300;
    for (uint64_t r = 0; r < reps; ++r) {
        auto t = Clock::now();
        for (uint64_t i = 0; i < per_timing; ++i) hash_once();
        best_ns = std::min(best_ns, ns_per(t, per_timing));
    }
    return static_cast<double>(bytes) / best_ns;
}

void keep(const blake3::Digest& d) { asm volatile("" : : "r"(d.data()) : "memory"); }

}  // namespace

int main(int argc, char** argv) {
    program() = "blake3_bench";
    const uint64_t reps = flag(argc, argv, "--reps", 40);
    std::string data(1 << 20, '\0');
    std::mt19937 rng(5);
    for (char& c : data) c = static_cast<char>(rng());

    std::vector<size_t> widths = {1};
    {
        const size_t before = blake3::testing::cap_simd_lanes(16);
        const size_t most = blake3::testing::simd_lanes();
        blake3::testing::cap_simd_lanes(before);
        for (size_t w : {size_t{8}, size_t{16}}) {
            if (w <= most) widths.push_back(w);
        }
    }

    struct Row {
        std::string name;
        size_t bytes;
        size_t step;  // 0: one call
    };
    const std::vector<Row> rows = {
        {"64 B", 64, 0},           {"1 KB", 1024, 0},         {"4 KB", 4096, 0},
        {"16 KB", 16384, 0},       {"64 KB", 65536, 0},       {"300 KB", 300 * 1024, 0},
        {"1 MB", 1 << 20, 0},      {"300 KB by 16 KB", 300 * 1024, 16384},
        {"300 KB by 64 KB", 300 * 1024, 65536},
    };
    std::printf("%18s", "GB/s (best)");
    for (size_t w : widths) std::printf(" %10s", (std::to_string(w) + " lanes").c_str());
    std::printf(" %10s %10s   (best of %llu, load %.1f)\n", "x plain", "x 8 lanes",
                (unsigned long long)reps, load_average());
    for (const Row& row : rows) {
        const std::string_view input = std::string_view(data).substr(0, row.bytes);
        std::vector<double> gbps;
        for (size_t w : widths) {
            const size_t before = blake3::testing::cap_simd_lanes(w);
            gbps.push_back(best_gbps(row.bytes, reps, [&] {
                if (row.step == 0) return keep(blake3::hash(input));
                blake3::Hasher h;
                for (size_t pos = 0; pos < input.size(); pos += row.step) {
                    h.update(input.substr(pos, row.step));
                }
                keep(h.finalize());
            }));
            blake3::testing::cap_simd_lanes(before);
        }
        std::printf("%18s", row.name.c_str());
        for (double g : gbps) std::printf(" %10.2f", g);
        std::printf(" %10.2f", gbps.back() / gbps.front());
        for (size_t i = 0; i < widths.size(); ++i) {
            if (widths[i] == 8) std::printf(" %10.2f", gbps.back() / gbps[i]);
        }
        std::printf("\n");
    }

    std::printf("\n%18s", "ns (best)");
    for (size_t w : widths) std::printf(" %10s", (std::to_string(w) + " lanes").c_str());
    std::printf("\n");
    for (size_t chunks : {2, 3, 4, 5, 6, 8, 9, 10, 12, 16, 17}) {
        const size_t bytes = chunks * 1024 + 1;
        const std::string_view input = std::string_view(data).substr(0, bytes);
        std::printf("%18s", (std::to_string(chunks) + " chunks + 1").c_str());
        for (size_t w : widths) {
            const size_t before = blake3::testing::cap_simd_lanes(w);
            const double gbps = best_gbps(bytes, reps, [&] { keep(blake3::hash(input)); });
            blake3::testing::cap_simd_lanes(before);
            std::printf(" %10.0f", static_cast<double>(bytes) / gbps);
        }
        std::printf("\n");
    }
    return 0;
}
