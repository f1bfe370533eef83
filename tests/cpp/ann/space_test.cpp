#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ann/space.h"
#include "core/quantize.h"
#include "soak.h"

namespace korvel::ann {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

F32Rows one_row(std::vector<float> v, size_t copies = 1) {
    F32Rows rows;
    rows.width = v.size();
    rows.count = copies;
    for (size_t i = 0; i < copies; ++i) rows.values.insert(rows.values.end(), v.begin(), v.end());
    return rows;
}

Int8Rows one_int8(std::vector<int8_t> codes, float scale, size_t copies = 1) {
    Int8Rows rows;
    rows.width = codes.size();
    for (size_t i = 0; i < copies; ++i) {
        rows.codes.insert(rows.codes.end(), codes.begin(), codes.end());
        rows.scales.push_back(scale);
    }
    return rows;
}

// The batch form over 17 copies of the row (a full lane group of 16 and a padded one): each
// copy must give the one-row kernel's bits.
std::vector<float> batch(GraphSpace::Kind kind, const F32Rows& f32, const Int8Rows& int8,
                         const std::vector<float>& q) {
    GraphSpace s;
    s.kind = kind;
    s.f32 = f32;
    s.int8 = int8;
    if (kind == GraphSpace::Kind::Cosine) s.row_norms = space::f32_row_norms(f32);
    if (kind == GraphSpace::Kind::Int8) s.row_norms = space::int8_row_norms(int8);
    std::vector<uint32_t> ordinals(s.count());
    for (size_t i = 0; i < ordinals.size(); ++i) ordinals[i] = static_cast<uint32_t>(i);
    std::vector<float> out(ordinals.size());
    EXPECT_TRUE(space::BoundQuery(s, q).distances(ordinals.data(), ordinals.size(), out.data()).ok());
    return out;
}

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Equal bits, or both NaN (the kernels promise no NaN payload).
bool same_bits(double got, double want) { return (std::isnan(got) && std::isnan(want)) || bits(got) == bits(want); }

// Every vector-unit level the batch forms have; each must give the one-row bits. The machine
// runs the levels it has (a lower limit than the processor's is always honoured).
constexpr space::Simd kLevels[] = {space::Simd::Plain, space::Simd::Avx2, space::Simd::Avx512};

struct SimdLimit {
    explicit SimdLimit(space::Simd level) { space::limit_simd(level); }
    ~SimdLimit() { space::limit_simd(space::Simd::Avx512); }
};

// Expected bits; a NaN expectation accepts any NaN.
void expect_bits(float got, float want, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    } else {
        EXPECT_EQ(bits(got), bits(want)) << what << ": got " << got << ", want " << want;
    }
}

struct F32Case {
    const char* name;
    bool cosine;  // else euclidean
    std::vector<float> q, v;
    float want;
};

TEST(VectorKernels, F32KernelTable) {
    const float third = 8.0f / 3.0f, fifth = 5.0f / 3.0f;
    const F32Case cases[] = {
        {"cosine self", true, {3, 4}, {3, 4}, 0.0f},
        {"cosine opposite", true, {3, 4}, {-3, -4}, 2.0f},
        {"cosine orthogonal", true, {1, 0}, {0, 1}, 1.0f},
        {"cosine zero and zero", true, {0, 0}, {0, 0}, 0.0f},
        {"cosine signed zeros are zero", true, {-0.0f, 0}, {0, -0.0f}, 0.0f},
        {"cosine zero query, non-zero row", true, {0, 0}, {0, 1}, 1.0f},
        {"cosine empty query, zero row", true, {}, {0, 0}, 0.0f},
        {"cosine empty query, non-zero row", true, {}, {2}, 1.0f},
        {"cosine both empty", true, {}, {}, 0.0f},
        // The squares underflow, but a component is non-zero.
        {"cosine underflowing norms", true, {1e-30f}, {1e-30f}, 1.0f},
        {"cosine NaN stays NaN through the clamp", true, {kNaN, 1}, {1, 1}, kNaN},
        // dot / p rounds to 1.0000001 and -1.0000001: the clamp gives exactly 0 and 2.
        {"cosine clamped above", true, {third, 2, fifth}, {third, 2, fifth}, 0.0f},
        {"cosine clamped below", true, {third, 2, fifth}, {-third, -2, -fifth}, 2.0f},
        {"cosine over the common length", true, {1, 2, 3}, {1, 2}, std::bit_cast<float>(0x3ece0582u)},
        {"euclidean empty query is -0.0", false, {}, {1, 2}, -0.0f},
        {"euclidean empty row is -0.0", false, {1, 2}, {}, -0.0f},
        {"euclidean equal rows", false, {1, 2}, {1, 2}, 0.0f},
        {"euclidean 3-4-5", false, {0, 0}, {3, 4}, 5.0f},
        {"euclidean over the common length", false, {3, 4, 100}, {0, 0}, 5.0f},
        {"euclidean NaN", false, {kNaN}, {0}, kNaN},
        {"euclidean overflow", false, {3e38f}, {-3e38f}, std::numeric_limits<float>::infinity()},
    };
    for (const F32Case& c : cases) {
        const F32Rows rows = one_row(c.v, 17);
        const auto got = c.cosine ? space::cosine_distance(rows, c.q, 0)
                                  : space::euclidean_distance(rows, c.q, 0);
        ASSERT_TRUE(got.ok()) << c.name;
        expect_bits(*got, c.want, c.name);
        const auto kind = c.cosine ? GraphSpace::Kind::Cosine : GraphSpace::Kind::Euclidean;
        for (float d : batch(kind, rows, {}, c.q)) expect_bits(d, c.want, std::string(c.name) + " (batch)");
    }
}

struct Int8Case {
    const char* name;
    std::vector<int8_t> codes;
    float scale;
    std::vector<float> q;
    float want;
};

TEST(VectorKernels, Int8KernelTable) {
    const float mixed = std::bit_cast<float>(0x3fd912e4u);
    const Int8Case cases[] = {
        {"zero scale, non-zero query", {0, 0}, 0.0f, {1, 2}, 1.0f},
        {"zero scale, zero query", {0, 0}, 0.0f, {0, 0}, 0.0f},
        {"zero scale, empty query", {0, 0}, 0.0f, {}, 0.0f},
        {"negative zero scale", {0, 0}, -0.0f, {1, 2}, 1.0f},
        {"empty codes, empty query", {}, 1.0f, {}, 0.0f},
        {"parallel", {3, 4}, 0.5f, {3, 4}, 0.0f},
        {"opposite", {3, 4}, 0.5f, {-3, -4}, 2.0f},
        // Power-of-two scales change no rounding: 2 and 4 give the same bits.
        {"scale 2", {1, -2, 3}, 2.0f, {0.3f, 0.1f, -0.7f}, mixed},
        {"scale 4", {1, -2, 3}, 4.0f, {0.3f, 0.1f, -0.7f}, mixed},
        {"NaN query", {1, 2}, 1.0f, {kNaN, 1}, kNaN},
        {"query longer than the codes", {3, 4}, 1.0f, {3, 4, 0}, 0.0f},
    };
    for (const Int8Case& c : cases) {
        const Int8Rows rows = one_int8(c.codes, c.scale, 17);
        const auto got = space::int8_cosine_distance(rows, c.q, 0);
        ASSERT_TRUE(got.ok()) << c.name;
        expect_bits(*got, c.want, c.name);
        for (float d : batch(GraphSpace::Kind::Int8, {}, rows, c.q)) {
            expect_bits(d, c.want, std::string(c.name) + " (batch)");
        }
    }
}

struct ExactCase {
    const char* name;
    Metric metric;
    std::vector<float> row, q;
    double want;
};

TEST(VectorKernels, ExactScoreTable) {
    const ExactCase cases[] = {
        {"cosine parallel", Metric::Cosine, {3, 4}, {6, 8}, 1.0},
        {"cosine zero query is 0, not NaN", Metric::Cosine, {3, 4}, {0, 0}, 0.0},
        {"cosine empty query", Metric::Cosine, {3, 4}, {}, 0.0},
        {"cosine zero row", Metric::Cosine, {0, 0}, {1, 2}, 0.0},
        // Rounding pushes it above 1; it is reported unchanged.
        {"cosine above one is not clamped", Metric::Cosine, {4, 8, 5}, {4, 8, 5}, std::bit_cast<double>(0x3ff0000000000001ull)},
        {"cosine over the common length", Metric::Cosine, {1, 2, 3}, {0.5f, 0.25f}, std::bit_cast<double>(0x3fde990cdad55ed2ull)},
        {"dot with a shorter query", Metric::Dot, {1, 2, 3}, {4, 5}, 14.0},
        {"dot of nothing is -0.0", Metric::Dot, {1, 2}, {}, -0.0},
        {"euclidean", Metric::Euclidean, {0, 0}, {3, 4}, 5.0},
        {"euclidean of nothing is -0.0", Metric::Euclidean, {}, {3, 4}, -0.0},
        {"any other metric is euclidean", static_cast<Metric>(7), {0, 0}, {3, 4}, 5.0},
        // Widened first: the f32 product 3e38 * 3e38 would overflow.
        {"dot in f64 range", Metric::Dot, {3e38f}, {3e38f}, static_cast<double>(3e38f) * static_cast<double>(3e38f)},
    };
    for (const ExactCase& c : cases) {
        EXPECT_EQ(bits(space::exact_score(c.metric, c.row, c.q)), bits(c.want)) << c.name;
        // 31 copies: eight lanes of three rows each (AVX2: three groups of eight), then four rows
        // and three single rows.
        std::vector<double> out(31);
        std::vector<float> rows;
        for (size_t i = 0; i < out.size(); ++i) rows.insert(rows.end(), c.row.begin(), c.row.end());
        for (space::Simd level : kLevels) {
            const SimdLimit limit(level);
            space::exact_scores(c.metric, rows.data(), c.row.size(), out.size(), c.q, out.data());
            for (double d : out) EXPECT_EQ(bits(d), bits(c.want)) << c.name << " (batch, level " << static_cast<int>(level) << ")";
        }
    }
}

// The kernels are built without contraction and without fast-math: sums that a reassociating or
// fusing compiler would change must come out as the sequential value, in both forms.
TEST(VectorKernels, SumsAreSequentialAndUnfused) {
    // 4096^2 = 2^24: each following 1 rounds away. Summed in any other grouping, the ones
    // would add up.
    std::vector<float> q(64, 1.0f), zeros(64, 0.0f);
    q[0] = 4096.0f;
    const F32Rows zero_rows = one_row(zeros, 17);
    EXPECT_EQ(*space::euclidean_distance(zero_rows, q, 0), 4096.0f);
    for (float d : batch(GraphSpace::Kind::Euclidean, zero_rows, {}, q)) EXPECT_EQ(d, 4096.0f);

    std::vector<float> row(64, 1.0f), ones(64, 1.0f);
    row[0] = 9007199254740992.0f;  // 2^53
    EXPECT_EQ(space::exact_score(Metric::Dot, row, ones), 9007199254740992.0);
    std::vector<float> rows;
    for (int i = 0; i < 17; ++i) rows.insert(rows.end(), row.begin(), row.end());
    std::vector<double> out(17);
    for (space::Simd level : kLevels) {
        const SimdLimit limit(level);
        space::exact_scores(Metric::Dot, rows.data(), 64, 17, ones, out.data());
        for (double d : out) EXPECT_EQ(d, 9007199254740992.0) << "level " << static_cast<int>(level);
    }

    // a^2 rounded, plus b^2 rounded, differs from a fused a^2 + b^2 in the last bit.
    const std::vector<float> fused = {std::bit_cast<float>(1067896599u), std::bit_cast<float>(1069157432u)};
    const F32Rows origin = one_row({0, 0}, 17);
    EXPECT_EQ(bits(*space::euclidean_distance(origin, fused, 0)), 1073340609u);
    for (float d : batch(GraphSpace::Kind::Euclidean, origin, {}, fused)) EXPECT_EQ(bits(d), 1073340609u);
}

TEST(VectorKernels, OrdinalOutsideTheRowsIsAnInvariantError) {
    const F32Rows rows = one_row({1, 2}, 2);
    const std::vector<float> q = {1, 2};
    for (const auto& r : {space::cosine_distance(rows, q, 2), space::euclidean_distance(rows, q, 5)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<storage_error::Invariant>()) << r.error().message();
    }
    const auto i8 = space::int8_cosine_distance(one_int8({1}, 1.0f), q, 1);
    ASSERT_FALSE(i8.ok());
    EXPECT_TRUE(i8.error().is<storage_error::Invariant>());
    GraphSpace s;
    s.f32 = rows;
    s.row_norms = space::f32_row_norms(rows);
    const uint32_t ordinals[] = {0, 1, 2};
    float out[3];
    EXPECT_FALSE(space::BoundQuery(s, q).distances(ordinals, 3, out).ok());
}

// Random rows of every width from 0 to 40 (lane groups, remainders, padding, masked ends of
// rows) and of common embedding widths (several rows per lane), at every vector-unit
// level, with a sprinkling of special values: the batch forms give the one-row bits for every
// row.
TEST(VectorKernels, BatchFormsMatchOneRowKernels) {
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::normal_distribution<float> plain;
    const float specials[] = {kNaN, std::numeric_limits<float>::infinity(), -0.0f, 1e-45f, -3e-39f, 3e38f, -2e38f};
    auto normal = [&](std::mt19937& r) { return r() % 64 == 0 ? specials[r() % std::size(specials)] : plain(r); };
    for (space::Simd level : kLevels) {
        const SimdLimit limit(level);
        SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)));
        std::vector<size_t> widths = {128, 256, 384, 768, 1024, 1536};
        for (size_t width = 0; width <= 40; ++width) widths.push_back(width);
        for (size_t width : widths) {
            // The wide rows come 31 at a time: eight lanes of three rows each (AVX2: three groups of
            // eight), then four rows and three single rows.
            const size_t count = width > 40 ? 31 : 1 + rng() % 64;
            GraphSpace f;
            f.f32.width = width;
            f.f32.count = count;
            f.int8.width = width;
            for (size_t i = 0; i < count * width; ++i) {
                f.f32.values.push_back(normal(rng));
                f.int8.codes.push_back(static_cast<int8_t>(static_cast<int>(rng() % 255) - 127));
            }
            for (size_t i = 0; i < count; ++i) f.int8.scales.push_back(std::abs(normal(rng)));
            std::vector<float> q(rng() % 2 ? width : rng() % (width + 41));
            for (float& x : q) x = normal(rng);
            std::vector<uint32_t> ordinals(count);
            for (uint32_t& o : ordinals) o = static_cast<uint32_t>(rng() % count);
            std::vector<float> out(count);
            for (auto kind : {GraphSpace::Kind::Cosine, GraphSpace::Kind::Euclidean, GraphSpace::Kind::Int8}) {
                f.kind = kind;
                f.row_norms = kind == GraphSpace::Kind::Int8 ? space::int8_row_norms(f.int8) : space::f32_row_norms(f.f32);
                ASSERT_TRUE(space::BoundQuery(f, q).distances(ordinals.data(), count, out.data()).ok());
                for (size_t i = 0; i < count; ++i) {
                    const auto one = kind == GraphSpace::Kind::Cosine    ? space::cosine_distance(f.f32, q, ordinals[i])
                                     : kind == GraphSpace::Kind::Euclidean ? space::euclidean_distance(f.f32, q, ordinals[i])
                                                                           : space::int8_cosine_distance(f.int8, q, ordinals[i]);
                    ASSERT_TRUE(same_bits(out[i], *one)) << "width " << width << " kind " << static_cast<int>(kind)
                                                         << ": " << out[i] << " vs " << *one;
                }
            }
            std::vector<double> exact(count);
            for (Metric m : {Metric::Cosine, Metric::Dot, Metric::Euclidean}) {
                space::exact_scores(m, f.f32.values.data(), width, count, q, exact.data());
                for (size_t i = 0; i < count; ++i) {
                    const double one = space::exact_score(m, f.f32.row(i), q);
                    ASSERT_TRUE(same_bits(exact[i], one))
                        << "width " << width << " metric " << static_cast<int>(m) << ": " << exact[i] << " vs " << one;
                }
            }
        }
    }
}

// An int8 row from quantize_i8 stands for each component within scale/2, so its cosine with a
// query stays within 2 * |error| / |x| of the cosine of the original f32 row (plus f32
// rounding).
TEST(VectorKernels, QuantizedCosineStaysWithinTheRoundingBound) {
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    for (int trial = 0; trial < 2000; ++trial) {
        const size_t dim = 1 + rng() % 64;
        std::vector<float> x(dim), q(dim);
        for (float& v : x) v = normal(rng) * (trial % 3 == 0 ? 1e-3f : 1.0f);
        for (float& v : q) v = normal(rng);
        const QuantizedI8 qi = quantize_i8(x);
        const auto d = space::int8_cosine_distance(one_int8(qi.codes, qi.scale), q, 0);
        ASSERT_TRUE(d.ok());
        const double similarity = 1.0 - static_cast<double>(*d);
        double xq = 0, xx = 0, qq = 0;
        for (size_t i = 0; i < dim; ++i) {
            xq += static_cast<double>(x[i]) * q[i];
            xx += static_cast<double>(x[i]) * x[i];
            qq += static_cast<double>(q[i]) * q[i];
        }
        if (xx == 0) continue;
        const double truth = xq / std::sqrt(xx * qq);
        const double error = static_cast<double>(qi.scale) / 2 * std::sqrt(static_cast<double>(dim));
        const double bound = 2 * error / std::sqrt(xx) + 1e-5 * static_cast<double>(dim);
        EXPECT_LE(std::abs(similarity - truth), bound) << "trial " << trial << " dim " << dim;
    }
}

}  // namespace
}  // namespace korvel::ann
