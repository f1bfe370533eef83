#include "ann/space.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#define KORVEL_ANN_X86 1
#define KORVEL_ANN_AVX2 __attribute__((target("avx2")))
#define KORVEL_ANN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define KORVEL_ANN_FMA __attribute__((target("avx2,fma")))
#define KORVEL_ANN_FMA_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
#define KORVEL_ANN_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define KORVEL_ANN_AVX512_INLINE \
    __attribute__((target("avx512f,avx512dq,avx2,fma"), always_inline)) inline
#endif

namespace korvel::ann::space {
namespace {

StorageError ordinal_outside(const char* kernel, uint32_t ordinal, size_t count) {
    return StorageError::invariant(std::string(kernel) + " ordinal " + std::to_string(ordinal) +
                                   " is outside the " + std::to_string(count) + " rows");
}

// max(-1, s) then min(1, s), each keeping a NaN.
float clamp_unit(float s) {
    if (s < -1.0f) s = -1.0f;
    if (s > 1.0f) s = 1.0f;
    return s;
}

bool all_zero(std::span<const float> x) {
    for (float v : x) {
        if (!(v == 0.0f)) return false;
    }
    return true;
}

float f32_dot(const float* a, const float* b, size_t m) {
    float s = -0.0f;
    for (size_t i = 0; i < m; ++i) s = s + a[i] * b[i];
    return s;
}

float f32_sq_diff(const float* q, const float* v, size_t m) {
    float s = -0.0f;
    for (size_t i = 0; i < m; ++i) {
        const float d = q[i] - v[i];
        s = s + d * d;
    }
    return s;
}

float i8_dot(const int8_t* codes, const float* q, size_t m) {
    float s = -0.0f;
    for (size_t i = 0; i < m; ++i) s = s + static_cast<float>(codes[i]) * q[i];
    return s;
}

// The cosine steps after the sums, shared by the one-row and the batch forms.
float cosine_finish(float p, float dot, std::span<const float> q, std::span<const float> v) {
    if (p == 0.0f) return all_zero(q) && all_zero(v) ? 0.0f : 1.0f;
    return 1.0f - clamp_unit(dot / p);
}

float int8_finish(float query_squares, float cs, float scale, float dot) {
    const float p = std::sqrt(query_squares) * cs;
    if (p == 0.0f) return cs == 0.0f && query_squares == 0.0f ? 0.0f : 1.0f;
    return 1.0f - clamp_unit((scale * dot) / p);
}

float euclidean_finish(size_t m, float sum) { return m == 0 ? -0.0f : std::sqrt(sum); }

double f64_squares(std::span<const float> x) {
    double s = -0.0;
    for (float v : x) s = s + static_cast<double>(v) * static_cast<double>(v);
    return s;
}

// `qq` is f64_squares(query), used by the cosine metric only.
double f64_exact(Metric metric, const float* row, size_t width, std::span<const float> query,
                 double qq) {
    const size_t m = std::min(width, query.size());
    const float* q = query.data();
    if (metric == Metric::Dot) {
        double dot = -0.0;
        for (size_t i = 0; i < m; ++i) dot = dot + static_cast<double>(row[i]) * static_cast<double>(q[i]);
        return dot;
    }
    if (metric == Metric::Cosine) {
        // The dot product and the row's squares in one pass: two independent sequential sums,
        // so each addition waits only on its own.
        double dot = -0.0, rr = -0.0;
        size_t i = 0;
        for (; i < m; ++i) {
            const double v = row[i];
            dot = dot + v * static_cast<double>(q[i]);
            rr = rr + v * v;
        }
        for (; i < width; ++i) rr = rr + static_cast<double>(row[i]) * static_cast<double>(row[i]);
        if (query.empty()) return 0.0;
        if (rr == 0.0 || qq == 0.0) return 0.0;
        return dot / (std::sqrt(rr) * std::sqrt(qq));
    }
    if (m == 0) return -0.0;
    double s = -0.0;
    for (size_t i = 0; i < m; ++i) {
        const double d = static_cast<double>(row[i]) - static_cast<double>(q[i]);
        s = s + d * d;
    }
    return std::sqrt(s);
}

// The widest vector units the batch forms may use (lowered by tests only).
std::atomic<Simd> simd_limit{Simd::Avx512};

#ifdef KORVEL_ANN_X86

bool allowed(Simd level) { return simd_limit.load(std::memory_order_relaxed) >= level; }

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && allowed(Simd::Avx2);
}
bool has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes && allowed(Simd::Avx2);
}
bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes && allowed(Simd::Avx512);
}

// Eight rows' next eight components as eight registers, then turned so that register k holds
// component k of each row (lane j = row j).
KORVEL_ANN_AVX2_INLINE void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

KORVEL_ANN_AVX2_INLINE __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
KORVEL_ANN_AVX2_INLINE __m256 load8(const int8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline float widen(float x) { return x; }
inline float widen(int8_t x) { return static_cast<float>(x); }

enum class Term { Product, SquaredDifference };

template <Term kTerm>
KORVEL_ANN_AVX2_INLINE __m256 add_term_f32(__m256 acc, __m256 v, __m256 qk) {
    if constexpr (kTerm == Term::Product) {
        return _mm256_add_ps(acc, _mm256_mul_ps(qk, v));
    } else {
        const __m256 d = _mm256_sub_ps(qk, v);
        return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
    }
}

// Asks for the cache lines that start inside [at, at + bytes).
KORVEL_ANN_AVX2_INLINE void fetch_line_starts(uintptr_t at, size_t bytes) {
    for (uintptr_t line = (at + 63) & ~uintptr_t{63}; line < at + bytes; line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    }
}

// Asks for the first line of each of `count` rows; the rest of each row is asked for while the
// rows before it are summed (see lane_sums_f32).
template <class T>
KORVEL_ANN_AVX2_INLINE void fetch_row_heads(const T* const* rows, size_t count) {
    for (size_t j = 0; j < count; ++j) _mm_prefetch(reinterpret_cast<const char*>(rows[j]), _MM_HINT_T0);
}

// Sums over i < m of term(q[i], row[i]) for 8*G rows at once, one lane per row, each lane
// adding its terms in order: the bits of the one-row loops.
// Memory is asked for in waves rather than all at once (which stalls on the processor's few
// outstanding misses before any sum starts): while a step reads its rows' components, it asks
// for the lines of the same stretch of the `next_count` rows of the next group, so they
// arrive while this group is summed. The first line of each of those rows is asked for at once.
template <int G, Term kTerm, class T>
KORVEL_ANN_AVX2 void lane_sums_f32(const T* const* rows, const float* q, size_t m, float* out,
                                   const T* const* next, size_t next_count) {
    fetch_row_heads(next, next_count);
    __m256 acc[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        for (size_t j = 0; j < next_count; ++j) fetch_line_starts(reinterpret_cast<uintptr_t>(next[j] + i), 8 * sizeof(T));
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) r[j] = load8(rows[g * 8 + j] + i);
            transpose8(r);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) acc[g] = add_term_f32<kTerm>(acc[g], r[k], _mm256_broadcast_ss(q + i + k));
        }
    }
    if (i < m) {
        for (size_t j = 0; j < next_count; ++j) fetch_line_starts(reinterpret_cast<uintptr_t>(next[j] + i), (m - i) * sizeof(T));
    }
    for (; i < m; ++i) {
        const __m256 qk = _mm256_set1_ps(q[i]);
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) {
            const T* const* p = rows + g * 8;
            const __m256 v = _mm256_setr_ps(widen(p[0][i]), widen(p[1][i]), widen(p[2][i]),
                                            widen(p[3][i]), widen(p[4][i]), widen(p[5][i]),
                                            widen(p[6][i]), widen(p[7][i]));
            acc[g] = add_term_f32<kTerm>(acc[g], v, qk);
        }
    }
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + g * 8, acc[g]);
}

// Lane sums of any number of rows: groups of 16, the last group padded with its last row. The
// first group's rows are asked for whole before it is summed; each later group's while the
// group before it is summed.
template <Term kTerm, class T>
KORVEL_ANN_AVX2 void batch_sums_f32(const T* base, size_t width, const uint32_t* ordinals,
                                    size_t count, const float* q, size_t m, float* out) {
    const T* rows[16];
    const T* next[16];
    float sums[16];
    auto group = [&](size_t at, const T** to) {
        const size_t n = std::min<size_t>(16, count - at);
        for (size_t j = 0; j < 16; ++j) to[j] = base + ordinals[at + std::min(j, n - 1)] * width;
        return n;
    };
    if (count == 0) return;
    size_t n = group(0, rows);
    // Every line the first group reads, the one holding each row's start included.
    for (size_t j = 0; j < n; ++j) fetch_line_starts(reinterpret_cast<uintptr_t>(rows[j]) - 63, 63 + m * sizeof(T));
    for (size_t at = 0; at < count; at += 16) {
        const size_t next_n = at + 16 < count ? group(at + 16, next) : 0;
        if (n > 8) {
            lane_sums_f32<2, kTerm>(rows, q, m, sums, next, next_n);
        } else {
            lane_sums_f32<1, kTerm>(rows, q, m, sums, next, next_n);
        }
        std::copy(sums, sums + n, out + at);
        if (next_n == 0) break;
        std::copy(next, next + 16, rows);
        n = next_n;
    }
}

enum class Exact { Dot, CosineParts, SquaredDifference };

// How far ahead of its reads each lane's stream asks for memory, in cache lines.
constexpr uintptr_t kFetchAhead = 16;

// The product of two widened f32 values is exact in f64 (48 significant bits, far from
// overflow and underflow), so a fused multiply-add rounds once where the separate add rounds
// once: the same bits. A difference of widened values is not always exact, so its square is
// not fused.
template <Exact kExact>
KORVEL_ANN_FMA_INLINE void add_term_f64(__m256d& acc, __m256d& sq, __m256d v, __m256d qk) {
    if constexpr (kExact == Exact::SquaredDifference) {
        const __m256d d = _mm256_sub_pd(v, qk);
        acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
    } else {
        acc = _mm256_fmadd_pd(v, qk, acc);
        if constexpr (kExact == Exact::CosineParts) sq = _mm256_fmadd_pd(v, v, sq);
    }
}

// The f64 sums of 4*G rows, one lane per row: lane j of group g sums the row at base + j * stride
// + g * group_step. The dot product (or the squared differences) over i < m goes into dot[], and
// for CosineParts also the row's own squares into rr[] (m must then be the whole width). `qd` is
// the query widened to f64. With `fetch_ahead`, each row's line kFetchAhead lines on is asked
// for as its reads pass each line (see exact_lanes_x8).
template <int G, Exact kExact>
KORVEL_ANN_FMA void lane_sums_f64(const float* base, size_t stride, size_t group_step, const double* qd,
                                   size_t m, double* dot, double* rr, bool fetch_ahead) {
    __m256d acc[G], sq[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = sq[g] = _mm256_set1_pd(-0.0);
    size_t i = 0;
    // Eight components of four rows per step: an in-lane 4x4 turn gives components i..i+3 in
    // the low halves and i+4..i+7 in the high halves, each added in component order.
    // Two groups at a time, their additions interleaved, so two sums advance per step of the
    // dependency chain.
    constexpr int kPair = G >= 2 ? 2 : 1;
    for (; i + 8 <= m; i += 8) {
        if (fetch_ahead && i % 16 == 0) {
#pragma GCC unroll 8
            for (int j = 0; j < 4 * G; ++j) {
                const float* row = base + static_cast<size_t>(j % 4) * stride + static_cast<size_t>(j / 4) * group_step;
                _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(row + i) + kFetchAhead * 64),
                             _MM_HINT_T1);
            }
        }
#pragma GCC unroll 2
        for (int g0 = 0; g0 < G; g0 += kPair) {
            __m256 c[kPair][4];
#pragma GCC unroll 2
            for (int h = 0; h < kPair; ++h) {
                const float* p = base + static_cast<size_t>(g0 + h) * group_step + i;
                const __m256 r0 = _mm256_loadu_ps(p), r1 = _mm256_loadu_ps(p + stride);
                const __m256 r2 = _mm256_loadu_ps(p + 2 * stride), r3 = _mm256_loadu_ps(p + 3 * stride);
                const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
                const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
                c[h][0] = _mm256_shuffle_ps(t0, t2, 0x44);
                c[h][1] = _mm256_shuffle_ps(t0, t2, 0xEE);
                c[h][2] = _mm256_shuffle_ps(t1, t3, 0x44);
                c[h][3] = _mm256_shuffle_ps(t1, t3, 0xEE);
            }
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                const __m256d qk = _mm256_broadcast_sd(qd + i + k);
#pragma GCC unroll 2
                for (int h = 0; h < kPair; ++h) {
                    add_term_f64<kExact>(acc[g0 + h], sq[g0 + h], _mm256_cvtps_pd(_mm256_castps256_ps128(c[h][k])), qk);
                }
            }
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                const __m256d qk = _mm256_broadcast_sd(qd + i + 4 + k);
#pragma GCC unroll 2
                for (int h = 0; h < kPair; ++h) {
                    add_term_f64<kExact>(acc[g0 + h], sq[g0 + h], _mm256_cvtps_pd(_mm256_extractf128_ps(c[h][k], 1)), qk);
                }
            }
        }
    }
    for (; i < m; ++i) {
        const __m256d qk = _mm256_broadcast_sd(qd + i);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const float* p = base + static_cast<size_t>(g) * group_step + i;
            add_term_f64<kExact>(acc[g], sq[g], _mm256_setr_pd(p[0], p[stride], p[2 * stride], p[3 * stride]), qk);
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        _mm256_storeu_pd(dot + g * 4, acc[g]);
        if constexpr (kExact == Exact::CosineParts) _mm256_storeu_pd(rr + g * 4, sq[g]);
    }
}

// Sums the leading 8 * P rows (P = count / 8) as eight sequential runs of P rows, one lane
// each (see exact_lanes_x8), then four neighbours at a time; returns how many rows were summed.
template <Exact kExact>
KORVEL_ANN_FMA size_t exact_lanes(const float* rows, size_t width, size_t count,
                                   std::span<const float> query, size_t m, double* dot, double* rr) {
    std::vector<double> qd(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(m));
    const size_t run = count / 8, stride = run * width;
    double d[8], r2[8];
    for (size_t r = 0; r < run; ++r) {
        lane_sums_f64<2, kExact>(rows + r * width, stride, 4 * stride, qd.data(), m, d, r2, run > 1);
        for (size_t j = 0; j < 8; ++j) {
            dot[j * run + r] = d[j];
            if constexpr (kExact == Exact::CosineParts) rr[j * run + r] = r2[j];
        }
    }
    size_t at = run * 8;
    for (; at + 4 <= count; at += 4) {
        lane_sums_f64<1, kExact>(rows + at * width, width, 4 * width, qd.data(), m, dot + at, rr ? rr + at : nullptr,
                                 false);
    }
    return at;
}

// GCC 12 reports its own AVX-512 conversion intrinsics (their undefined pass-through operand)
// as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The permutation of one transpose level: output position g*2S + r takes a[g*S + r] for r < S
// and b[g*S + r - S] otherwise (index 16 and up selects b), groups g from Half * 8/S on. Three
// levels (S = 1, 2, 4) turn eight rows of sixteen components into component-major order.
template <int S, int Half>
constexpr std::array<int32_t, 16> merge_index() {
    std::array<int32_t, 16> idx{};
    for (int p = 0; p < 16; ++p) {
        const int g = p / (2 * S) + Half * (8 / S);
        const int r = p % (2 * S);
        idx[static_cast<size_t>(p)] = r < S ? g * S + r : 16 + g * S + r - S;
    }
    return idx;
}

struct MergeIndexes {
    __m512i l1[2], l2[2], l3[2];
};

KORVEL_ANN_AVX512_INLINE __m512i load_index(const std::array<int32_t, 16>& idx) {
    return _mm512_loadu_si512(idx.data());
}

KORVEL_ANN_AVX512_INLINE MergeIndexes merge_indexes() {
    static constexpr std::array<int32_t, 16> i10 = merge_index<1, 0>(), i11 = merge_index<1, 1>();
    static constexpr std::array<int32_t, 16> i20 = merge_index<2, 0>(), i21 = merge_index<2, 1>();
    static constexpr std::array<int32_t, 16> i30 = merge_index<4, 0>(), i31 = merge_index<4, 1>();
    return {{load_index(i10), load_index(i11)}, {load_index(i20), load_index(i21)},
            {load_index(i30), load_index(i31)}};
}

template <Exact kExact>
KORVEL_ANN_AVX512_INLINE void add_term_f64x8(__m512d& acc, __m512d& sq, __m512d v, __m512d qk) {
    if constexpr (kExact == Exact::SquaredDifference) {
        const __m512d d = _mm512_sub_pd(v, qk);
        acc = _mm512_add_pd(acc, _mm512_mul_pd(d, d));
    } else {
        // Exact products, as in add_term_f64: one rounding either way.
        acc = _mm512_fmadd_pd(v, qk, acc);
        if constexpr (kExact == Exact::CosineParts) sq = _mm512_fmadd_pd(v, v, sq);
    }
}

// One step of eight rows (`p` points at component i of the first; rows `width` apart): up to
// sixteen components, `n` of them (n < 16 only at the end of the row, where the loads are
// masked so nothing past the row is read). Each lane (one row) adds its terms in component
// order.
template <Exact kExact>
KORVEL_ANN_AVX512_INLINE void step_f64x8(const float* p, size_t width, const double* q, int n,
                                         const MergeIndexes& ix, __m512d& acc, __m512d& sq) {
    __m512 r[8];
    if (n == 16) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) r[j] = _mm512_loadu_ps(p + static_cast<size_t>(j) * width);
    } else {
        const __mmask16 mask = static_cast<__mmask16>((1u << n) - 1);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) r[j] = _mm512_maskz_loadu_ps(mask, p + static_cast<size_t>(j) * width);
    }
    // a[2j + h]: rows 2j and 2j+1 interleaved, components 8h..8h+7.
    __m512 a[8];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        a[2 * j] = _mm512_permutex2var_ps(r[2 * j], ix.l1[0], r[2 * j + 1]);
        a[2 * j + 1] = _mm512_permutex2var_ps(r[2 * j], ix.l1[1], r[2 * j + 1]);
    }
    // b[half][quarter]: rows 4*half..4*half+3 interleaved, components 4*quarter..+3.
    __m512 b[2][4];
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m512 lo = a[4 * half + h], hi = a[4 * half + 2 + h];
            b[half][2 * h] = _mm512_permutex2var_ps(lo, ix.l2[0], hi);
            b[half][2 * h + 1] = _mm512_permutex2var_ps(lo, ix.l2[1], hi);
        }
    }
    // c: component 4*quarter + 2t in the low eight lanes, the next one in the high eight.
#pragma GCC unroll 4
    for (int quarter = 0; quarter < 4; ++quarter) {
#pragma GCC unroll 2
        for (int t = 0; t < 2; ++t) {
            const int k = 4 * quarter + 2 * t;
            if (k >= n) break;
            const __m512 c = _mm512_permutex2var_ps(b[0][quarter], ix.l3[t], b[1][quarter]);
            add_term_f64x8<kExact>(acc, sq, _mm512_cvtps_pd(_mm512_castps512_ps256(c)), _mm512_set1_pd(q[k]));
            if (k + 1 >= n) break;
            add_term_f64x8<kExact>(acc, sq, _mm512_cvtps_pd(_mm512_extractf32x8_ps(c, 1)),
                                   _mm512_set1_pd(q[k + 1]));
        }
    }
}

// The f64 sums of eight rows `stride` floats apart from `base` on, one lane per row (see
// lane_sums_f64), into dot[0, 8) (and the rows' sums of squares into rr[0, 8) for cosine).
template <Exact kExact>
KORVEL_ANN_AVX512 void lane_sums_f64x8(const float* base, size_t stride, const double* qd, size_t m,
                                       const MergeIndexes& ix, double* dot, double* rr, bool fetch_ahead) {
    __m512d acc = _mm512_set1_pd(-0.0), sq = acc;
    size_t i = 0;
    for (; i + 16 <= m; i += 16) {
        // Each lane reads its own stretch of memory front to back (see exact_lanes_x8): one
        // line per step, asked for kFetchAhead lines before it is read. That keeps as many
        // lines in flight as the memory needs to deliver at full pace, which the processor's
        // own stream detection does not reach with eight streams at once.
        if (fetch_ahead) {
#pragma GCC unroll 8
            for (size_t j = 0; j < 8; ++j) {
                const uintptr_t at = reinterpret_cast<uintptr_t>(base + j * stride + i) + kFetchAhead * 64;
                _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T1);
            }
        }
        step_f64x8<kExact>(base + i, stride, qd + i, 16, ix, acc, sq);
    }
    if (i < m) step_f64x8<kExact>(base + i, stride, qd + i, static_cast<int>(m - i), ix, acc, sq);
    _mm512_storeu_pd(dot, acc);
    if constexpr (kExact == Exact::CosineParts) _mm512_storeu_pd(rr, sq);
}

// Sums the leading 8 * P rows (P = count / 8) and returns that count. Eight lanes at a time, but
// not eight neighbours: the rows are cut into eight runs of P rows, and lane j takes run j from
// its first row to its last, one row per pass. Memory is then read as eight sequential streams,
// which it delivers much faster than neighbouring rows read across (a row is a few cache lines,
// too short a run for any prefetch to follow). Successive passes are independent, so their
// addition chains overlap.
template <Exact kExact>
KORVEL_ANN_AVX512 size_t exact_lanes_x8(const float* rows, size_t width, size_t count, const double* qd,
                                        size_t m, double* dot, double* rr) {
    const MergeIndexes ix = merge_indexes();
    const size_t run = count / 8, stride = run * width;
    double d[8], r2[8];
    for (size_t r = 0; r < run; ++r) {
        lane_sums_f64x8<kExact>(rows + r * width, stride, qd, m, ix, d, r2, run > 1);
        for (size_t j = 0; j < 8; ++j) {
            dot[j * run + r] = d[j];
            if constexpr (kExact == Exact::CosineParts) rr[j * run + r] = r2[j];
        }
    }
    return run * 8;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The lane sums of as many leading rows as the processor's vector units cover; returns that
// count. The rest is summed one row at a time.
template <Exact kExact>
size_t lane_sums(const float* rows, size_t width, size_t count, std::span<const float> query,
                 size_t m, double* dot, double* rr) {
    size_t done = 0;
    if (has_avx512() && count >= 8) {
        const std::vector<double> qd(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(m));
        done = exact_lanes_x8<kExact>(rows, width, count, qd.data(), m, dot, rr);
    }
    if (has_avx2_fma() && count - done >= 4) {
        done += exact_lanes<kExact>(rows + done * width, width, count - done, query, m, dot + done,
                                    rr ? rr + done : nullptr);
    }
    return done;
}

#endif  // KORVEL_ANN_X86

}  // namespace

void limit_simd(Simd widest) { simd_limit.store(widest, std::memory_order_relaxed); }

float int8_norm(std::span<const int8_t> codes, float scale) {
    float s = -0.0f;
    for (int8_t c : codes) {
        const float f = static_cast<float>(c);
        s = s + f * f;
    }
    const float cn = codes.empty() ? s : std::sqrt(s);
    return cn * scale;
}

float sum_of_squares(std::span<const float> x) { return f32_dot(x.data(), x.data(), x.size()); }

float norm(std::span<const float> x) {
    const float s = sum_of_squares(x);
    return x.empty() ? s : std::sqrt(s);
}

StorageResult<float> cosine_distance(const F32Rows& rows, std::span<const float> query,
                                     uint32_t ordinal) {
    if (ordinal >= rows.count) return err(ordinal_outside("cosine distance", ordinal, rows.count));
    const std::span<const float> v = rows.row(ordinal);
    const float p = norm(query) * norm(v);
    const float dot = f32_dot(query.data(), v.data(), std::min(query.size(), v.size()));
    return cosine_finish(p, dot, query, v);
}

StorageResult<float> euclidean_distance(const F32Rows& rows, std::span<const float> query,
                                        uint32_t ordinal) {
    if (ordinal >= rows.count) {
        return err(ordinal_outside("euclidean distance", ordinal, rows.count));
    }
    const std::span<const float> v = rows.row(ordinal);
    const size_t m = std::min(query.size(), v.size());
    return euclidean_finish(m, f32_sq_diff(query.data(), v.data(), m));
}

StorageResult<float> int8_cosine_distance(const Int8Rows& rows, std::span<const float> query,
                                          uint32_t ordinal) {
    if (ordinal >= rows.count()) {
        return err(ordinal_outside("int8 cosine distance", ordinal, rows.count()));
    }
    const std::span<const int8_t> codes = rows.row(ordinal);
    const float scale = rows.scales[ordinal];
    const float dot = i8_dot(codes.data(), query.data(), std::min(codes.size(), query.size()));
    return int8_finish(sum_of_squares(query), int8_norm(codes, scale), scale, dot);
}

double exact_score(Metric metric, std::span<const float> row, std::span<const float> query) {
    return f64_exact(metric, row.data(), row.size(), query,
                     metric == Metric::Cosine ? f64_squares(query) : 0.0);
}

ExactScorer::ExactScorer(Metric metric, std::span<const float> query)
    : metric_(metric), query_(query),
      query_squares_(metric == Metric::Cosine ? f64_squares(query) : 0.0) {}

double ExactScorer::score(std::span<const float> row) const {
    return f64_exact(metric_, row.data(), row.size(), query_, query_squares_);
}

void exact_scores(Metric metric, const float* rows, size_t width, size_t count,
                  std::span<const float> query, double* out) {
    size_t done = 0;
#ifdef KORVEL_ANN_X86
    const size_t m = std::min(width, query.size());
    if (count >= 4) {
        if (metric == Metric::Dot) {
            done = lane_sums<Exact::Dot>(rows, width, count, query, m, out, nullptr);
        } else if (metric != Metric::Cosine && m > 0) {
            done = lane_sums<Exact::SquaredDifference>(rows, width, count, query, m, out, nullptr);
            for (size_t i = 0; i < done; ++i) out[i] = std::sqrt(out[i]);
        } else if (metric == Metric::Cosine && m == width && !query.empty()) {
            std::vector<double> rr(count);
            done = lane_sums<Exact::CosineParts>(rows, width, count, query, m, out, rr.data());
            const double qq = f64_squares(query);
            for (size_t i = 0; i < done; ++i) {
                out[i] = rr[i] == 0.0 || qq == 0.0 ? 0.0 : out[i] / (std::sqrt(rr[i]) * std::sqrt(qq));
            }
        }
    }
#endif
    const double qq = metric == Metric::Cosine ? f64_squares(query) : 0.0;
    for (size_t i = done; i < count; ++i) out[i] = f64_exact(metric, rows + i * width, width, query, qq);
}

std::vector<float> f32_row_norms(const F32Rows& rows) {
    std::vector<float> out(rows.count);
    for (size_t i = 0; i < rows.count; ++i) out[i] = norm(rows.row(i));
    return out;
}

std::vector<float> int8_row_norms(const Int8Rows& rows) {
    std::vector<float> out(rows.count());
    for (size_t i = 0; i < rows.count(); ++i) out[i] = int8_norm(rows.row(i), rows.scales[i]);
    return out;
}

BoundQuery::BoundQuery(const GraphSpace& space, std::span<const float> query)
    : space_(space), query_(query) {
    if (space.kind == GraphSpace::Kind::Cosine) query_norm_ = norm(query);
    if (space.kind == GraphSpace::Kind::Int8) query_squares_ = sum_of_squares(query);
}

StorageResult<void> BoundQuery::distances(const uint32_t* ordinals, size_t count,
                                          float* out) const {
    const size_t rows = space_.count();
    if (space_.row_norms.size() != rows && space_.kind != GraphSpace::Kind::Euclidean) {
        return err(StorageError::invariant("graph space row norms do not match its rows"));
    }
    for (size_t i = 0; i < count; ++i) {
        if (ordinals[i] >= rows) return err(ordinal_outside("graph distance", ordinals[i], rows));
    }
    const bool int8 = space_.kind == GraphSpace::Kind::Int8;
    const size_t width = int8 ? space_.int8.width : space_.f32.width;
    const size_t m = std::min(width, query_.size());
    const float* q = query_.data();
    const bool euclid = space_.kind == GraphSpace::Kind::Euclidean;

    // The sums first (the dot product, or the squared differences), then each kernel's finish.
    // The finish reads each row's norm and scale from arrays as scattered as the rows: ask for
    // them now so they arrive while the sums run.
    if (!euclid) {
        for (size_t i = 0; i < count; ++i) __builtin_prefetch(space_.row_norms.data() + ordinals[i]);
    }
    if (int8) {
        for (size_t i = 0; i < count; ++i) __builtin_prefetch(space_.int8.scales.data() + ordinals[i]);
    }
    bool summed = false;
#ifdef KORVEL_ANN_X86
    if (has_avx2() && count > 0) {
        // Neighbour rows are scattered over the graph: the batch asks for them group by group.
        if (int8) {
            batch_sums_f32<Term::Product>(space_.int8.codes.data(), width, ordinals, count, q, m, out);
        } else if (euclid) {
            batch_sums_f32<Term::SquaredDifference>(space_.f32.values.data(), width, ordinals,
                                                    count, q, m, out);
        } else {
            batch_sums_f32<Term::Product>(space_.f32.values.data(), width, ordinals, count, q, m, out);
        }
        summed = true;
    }
#endif
    if (!summed) {
        for (size_t i = 0; i < count; ++i) {
            const size_t at = static_cast<size_t>(ordinals[i]) * width;
            if (int8) {
                out[i] = i8_dot(space_.int8.codes.data() + at, q, m);
            } else if (euclid) {
                out[i] = f32_sq_diff(q, space_.f32.values.data() + at, m);
            } else {
                out[i] = f32_dot(q, space_.f32.values.data() + at, m);
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t o = ordinals[i];
        switch (space_.kind) {
            case GraphSpace::Kind::Cosine:
                out[i] = cosine_finish(query_norm_ * space_.row_norms[o], out[i], query_,
                                       space_.f32.row(o));
                break;
            case GraphSpace::Kind::Euclidean: out[i] = euclidean_finish(m, out[i]); break;
            case GraphSpace::Kind::Int8:
                out[i] = int8_finish(query_squares_, space_.row_norms[o], space_.int8.scales[o],
                                     out[i]);
                break;
        }
    }
    return {};
}

}  // namespace korvel::ann::space
