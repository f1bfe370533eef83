#include "graph/algo/fast_rp.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "graph/algo/allocation_limit.h"

namespace korvel::algo {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr float kSqrt3 = 1.7320508f;

// Divides the values by the root of their sum of squares (summed in index order) unless the
// vector is zero.
void fast_rp_normalise(float* v, uint64_t d) {
    float sum = 0.0f;
    for (uint64_t k = 0; k < d; ++k) sum = v[k] * v[k] + sum;
    if (!(sum > 0.0f)) return;
    const float root = std::sqrt(sum);
    for (uint64_t k = 0; k < d; ++k) v[k] = v[k] / root;
}

// out = in * w + out, entry by entry: a rounded multiply, then an add (the library builds with
// contraction off, so no fused multiply-add changes the last bit between machines).
void fast_rp_add_scaled(float* out, const float* in, float w, uint64_t d) {
    for (uint64_t k = 0; k < d; ++k) out[k] = in[k] * w + out[k];
}

}  // namespace

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

ExecResult<std::optional<Embeddings>> fast_rp(const Projection& projection, const FastRpOptions& options,
                                              const Deadline& deadline) {
    const uint64_t n = projection.node_count();
    const uint64_t d = options.dimension;
    Embeddings out;
    out.dimension = d;
    if (n == 0 || d == 0) return std::optional<Embeddings>(std::move(out));

    // Three n x D matrices of floats: the previous step, the current step and the embeddings.
    const std::string what = "algo.fastRP `dimension` " + std::to_string(d) + " over " + std::to_string(n) + " nodes";
    const uint64_t bytes = KORVEL_TRY(checked_allocation_bytes(what, {n, d, 3, sizeof(float)}));
    const size_t cells = static_cast<size_t>(n * d);
    std::vector<float> prev, cur;
    try {
        prev.assign(cells, 0.0f);
        cur.assign(cells, 0.0f);
        out.values.assign(cells, 0.0f);
    } catch (const std::bad_alloc&) {
        return err(allocation_refused(what, bytes));
    }

    // Neighbour lists: every entry between projected nodes, at both ends; a self-loop twice.
    std::vector<uint64_t> offsets(n + 1, 0);
    for (uint32_t s = 0; s < n; ++s)
        for (uint32_t t : projection.targets(s)) {
            ++offsets[s + 1];
            ++offsets[t + 1];
        }
    for (uint64_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
    std::vector<uint32_t> neighbors(offsets[n]);
    {
        std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
        for (uint32_t s = 0; s < n; ++s)
            for (uint32_t t : projection.targets(s)) {
                neighbors[fill[s]++] = t;
                neighbors[fill[t]++] = s;
            }
    }
    auto degree_of = [&](uint64_t v) { return static_cast<double>(offsets[v + 1] - offsets[v]); };

    // A step over a large graph with wide embeddings takes a while: the deadline is asked per
    // batch of nodes, not only between steps.
    DeadlineTicker ticker(deadline);
    const double one_sixth = 1.0 / 6.0, one_third = 1.0 / 3.0;
    for (uint64_t i = 0; i < n; ++i) {
        if (ticker.step()) return std::optional<Embeddings>();
        float* r = prev.data() + i * d;
        const uint64_t base = mix64(((i * kGolden) ^ options.seed) + kGolden);
        for (uint64_t k = 0; k < d; ++k) {
            const uint64_t z = mix64(base + kGolden + k);
            const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
            r[k] = u < one_sixth ? kSqrt3 : (u < one_third ? -kSqrt3 : 0.0f);
        }
        fast_rp_normalise(r, d);
    }

    const auto& weights = options.iteration_weights;
    if (!weights.empty() && weights[0] != 0.0f)
        for (uint64_t i = 0; i < n; ++i) fast_rp_add_scaled(out.values.data() + i * d, prev.data() + i * d, weights[0], d);

    const double strength = options.normalization_strength;
    for (size_t step = 1; step < weights.size(); ++step) {
        if (deadline.passed()) return std::optional<Embeddings>();
        for (uint64_t i = 0; i < n; ++i) {
            if (ticker.step()) return std::optional<Embeddings>();
            float* c = cur.data() + i * d;
            std::fill(c, c + d, 0.0f);
            const double own = std::max(degree_of(i), 1.0);
            for (uint64_t e = offsets[i]; e < offsets[i + 1]; ++e) {
                const uint32_t j = neighbors[e];
                const float factor = static_cast<float>(std::pow(std::max(degree_of(j), 1.0), strength) / own);
                fast_rp_add_scaled(c, prev.data() + j * d, factor, d);
            }
            fast_rp_normalise(c, d);
        }
        if (weights[step] != 0.0f)
            for (uint64_t i = 0; i < n; ++i)
                fast_rp_add_scaled(out.values.data() + i * d, cur.data() + i * d, weights[step], d);
        prev.swap(cur);
    }
    return std::optional<Embeddings>(std::move(out));
}

}  // namespace korvel::algo
