#include "core/blake3.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/hex.h"

namespace korvel::blake3 {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// The seven rounds: G mixes a column or a diagonal of the state `s` with two message words of
// `m`. A macro so that each vector width's mixing is inlined under that width's target.
#define KORVEL_BLAKE3_ROUNDS(G, s, m)                       \
    _Pragma("GCC unroll 7") for (const auto& r : kSchedule) { \
        G(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);                \
        G(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);                \
        G(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);               \
        G(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);               \
        G(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);               \
        G(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);             \
        G(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);              \
        G(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);              \
    }

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Inlined into a fully unrolled round loop, the state stays in registers: several times the
// speed of calling it on an array in memory (a manifest body is hashed on every commit).
[[gnu::always_inline]] inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x,
                                     uint32_t y) {
    s[a] = s[a] + s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function; writes all 16 output words.
void compress(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
              uint32_t flags, uint32_t out[16]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                      cv[4],  cv[5],  cv[6],  cv[7],
                      kIv[0], kIv[1], kIv[2], kIv[3],
                      static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                      block_len, flags};
    KORVEL_BLAKE3_ROUNDS(g, s, m);
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

// What the last compression of a node needs; the root is emitted from it with kRoot.
struct Output {
    uint32_t cv[8];
    uint8_t block[64];
    uint8_t block_len;
    uint64_t counter;
    uint32_t flags;

    void chaining_value(uint32_t out[8]) const {
        uint32_t full[16];
        compress(cv, block, block_len, counter, flags, full);
        std::memcpy(out, full, 32);
    }
};

Output parent_output(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                     uint32_t flags) {
    Output o;
    std::memcpy(o.cv, key, 32);
    for (int i = 0; i < 8; ++i) {
        store32(o.block + 4 * i, left[i]);
        store32(o.block + 32 + 4 * i, right[i]);
    }
    o.block_len = kBlockLen;
    o.counter = 0;
    o.flags = flags | kParent;
    return o;
}

// The last block of a chunk, compressed later as a tree node or as the root.
Output chunk_output(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                    uint64_t counter, uint32_t flags) {
    Output o;
    std::memcpy(o.cv, cv, 32);
    std::memcpy(o.block, block, 64);
    o.block_len = block_len;
    o.counter = counter;
    o.flags = flags | kChunkEnd;
    return o;
}

void key_words(const uint8_t* key, uint32_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = load32(key + 4 * i);
}

// A batch of independent inputs, each `blocks` whole blocks long, the i-th at base + i * stride.
// Chunks (16 blocks, counters counting up) and parent nodes (one block, counter 0) are both
// batches: a chunk's value depends only on its bytes and index, and a parent only on its two
// children, so a batch is hashed one input per vector lane.
struct Batch {
    const uint8_t* base;
    size_t stride;
    size_t blocks;
    uint64_t counter;
    bool increment;  // input i uses counter + i
    uint32_t flags;
    uint32_t flags_start;  // added on each input's first block
    uint32_t flags_end;    // added on each input's last block
};

uint32_t block_flags(const Batch& b, size_t block) {
    return b.flags | (block == 0 ? b.flags_start : 0u) |
           (block + 1 == b.blocks ? b.flags_end : 0u);
}

// The chaining value of the batch's first input, one block after the other.
void hash_one(const Batch& b, const uint32_t key[8], uint8_t out[32]) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    for (size_t block = 0; block < b.blocks; ++block) {
        uint32_t full[16];
        compress(cv, b.base + block * kBlockLen, kBlockLen, b.counter, block_flags(b, block), full);
        std::memcpy(cv, full, sizeof cv);
    }
    for (int w = 0; w < 8; ++w) store32(out + 4 * w, cv[w]);
}

// Each lane's counter, split into its low and high words.
template <size_t kLanes>
struct LaneCounters {
    alignas(64) uint32_t lo[kLanes];
    alignas(64) uint32_t hi[kLanes];
    LaneCounters(const Batch& b) {
        for (size_t l = 0; l < kLanes; ++l) {
            const uint64_t c = b.counter + (b.increment ? l : 0);
            lo[l] = static_cast<uint32_t>(c);
            hi[l] = static_cast<uint32_t>(c >> 32);
        }
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVEL_BLAKE3_SIMD 1

#define KORVEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

KORVEL_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KORVEL_AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
KORVEL_AVX2 __m256i rot16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0,
                                                  3, 2, 13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6,
                                                  1, 0, 3, 2));
}
KORVEL_AVX2 __m256i rot8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3,
                                                  2, 1, 12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5,
                                                  0, 3, 2, 1));
}
KORVEL_AVX2 __m256i rot12(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
KORVEL_AVX2 __m256i rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

KORVEL_AVX2 void g8(__m256i* s, int a, int b, int c, int d, __m256i x, __m256i y) {
    s[a] = add(add(s[a], s[b]), x);
    s[d] = rot16(xor_(s[d], s[a]));
    s[c] = add(s[c], s[d]);
    s[b] = rot12(xor_(s[b], s[c]));
    s[a] = add(add(s[a], s[b]), y);
    s[d] = rot8(xor_(s[d], s[a]));
    s[c] = add(s[c], s[d]);
    s[b] = rot7(xor_(s[b], s[c]));
}

// Rows r[i] become columns: afterwards r[j] holds word j of every input row.
KORVEL_AVX2 void transpose8(__m256i r[8]) {
    __m256i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    __m256i u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

KORVEL_AVX2 __m256i splat8(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

// The first n (1..8) inputs of the batch, one per lane; lanes past n repeat the last input and
// are not stored.
__attribute__((target("avx2"))) void hash8_avx2(const Batch& b, size_t n, const uint32_t key[8],
                                                uint8_t* out) {
    constexpr size_t kLanes = 8;
    const uint8_t* in[kLanes];
    for (size_t l = 0; l < kLanes; ++l) in[l] = b.base + std::min(l, n - 1) * b.stride;
    const LaneCounters<kLanes> counters(b);
    const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(counters.lo));
    const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(counters.hi));
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = splat8(key[i]);
    for (size_t block = 0; block < b.blocks; ++block) {
        __m256i m[16];
        for (size_t half = 0; half < 2; ++half) {
            for (size_t l = 0; l < kLanes; ++l) {
                m[half * 8 + l] = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(in[l] + block * kBlockLen + half * 32));
            }
            transpose8(m + half * 8);
        }
        __m256i s[16] = {h[0],      h[1],      h[2],      h[3],       h[4],
                         h[5],      h[6],      h[7],      splat8(kIv[0]), splat8(kIv[1]),
                         splat8(kIv[2]), splat8(kIv[3]), counter_lo, counter_hi,
                         splat8(kBlockLen), splat8(block_flags(b, block))};
        KORVEL_BLAKE3_ROUNDS(g8, s, m);
        for (int i = 0; i < 8; ++i) h[i] = xor_(s[i], s[i + 8]);
    }
    transpose8(h);
    for (size_t l = 0; l < n; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * l), h[l]);
}

#undef KORVEL_AVX2

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge source, which its
// uninitialized-use analysis reports once they are inlined.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

#define KORVEL_AVX512 __attribute__((target("avx512f"), always_inline)) inline

KORVEL_AVX512 __m512i splat16(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

KORVEL_AVX512 void g16(__m512i* s, int a, int b, int c, int d, __m512i x, __m512i y) {
    s[a] = _mm512_add_epi32(_mm512_add_epi32(s[a], s[b]), x);
    s[d] = _mm512_ror_epi32(_mm512_xor_si512(s[d], s[a]), 16);
    s[c] = _mm512_add_epi32(s[c], s[d]);
    s[b] = _mm512_ror_epi32(_mm512_xor_si512(s[b], s[c]), 12);
    s[a] = _mm512_add_epi32(_mm512_add_epi32(s[a], s[b]), y);
    s[d] = _mm512_ror_epi32(_mm512_xor_si512(s[d], s[a]), 8);
    s[c] = _mm512_add_epi32(s[c], s[d]);
    s[b] = _mm512_ror_epi32(_mm512_xor_si512(s[b], s[c]), 7);
}

// Rows r[i] become columns: afterwards r[j] holds word j of every input row. Words are first
// interleaved within each 128-bit quarter (rows grouped by four), then the quarters are moved.
KORVEL_AVX512 void transpose16(__m512i r[16]) {
    __m512i t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + j], quarter q: word 4q + j of rows 4g .. 4g + 3.
    __m512i u[16];
    for (int g = 0; g < 16; g += 4) {
        u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
        u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
        u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
        u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        const __m512i low01 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);   // quarters 0,1
        const __m512i high01 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);  // quarters 2,3
        const __m512i low23 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
        const __m512i high23 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
        r[j] = _mm512_shuffle_i32x4(low01, low23, 0x88);
        r[4 + j] = _mm512_shuffle_i32x4(low01, low23, 0xDD);
        r[8 + j] = _mm512_shuffle_i32x4(high01, high23, 0x88);
        r[12 + j] = _mm512_shuffle_i32x4(high01, high23, 0xDD);
    }
}

// The first n (1..16) inputs of the batch, one per lane; lanes past n repeat the last input and
// are not stored.
__attribute__((target("avx512f"))) void hash16_avx512(const Batch& b, size_t n,
                                                      const uint32_t key[8], uint8_t* out) {
    constexpr size_t kLanes = 16;
    const uint8_t* in[kLanes];
    for (size_t l = 0; l < kLanes; ++l) in[l] = b.base + std::min(l, n - 1) * b.stride;
    const LaneCounters<kLanes> counters(b);
    const __m512i counter_lo = _mm512_load_si512(counters.lo);
    const __m512i counter_hi = _mm512_load_si512(counters.hi);
    __m512i h[8];
    for (int i = 0; i < 8; ++i) h[i] = splat16(key[i]);
    for (size_t block = 0; block < b.blocks; ++block) {
        __m512i m[16];
        for (size_t l = 0; l < kLanes; ++l) m[l] = _mm512_loadu_si512(in[l] + block * kBlockLen);
        transpose16(m);
        __m512i s[16] = {h[0],           h[1],           h[2],           h[3],
                         h[4],           h[5],           h[6],           h[7],
                         splat16(kIv[0]), splat16(kIv[1]), splat16(kIv[2]), splat16(kIv[3]),
                         counter_lo,     counter_hi,     splat16(kBlockLen),
                         splat16(block_flags(b, block))};
        KORVEL_BLAKE3_ROUNDS(g16, s, m);
        for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(s[i], s[i + 8]);
    }
    // Rows 8..15 only fill the transpose; each lane's value is the low half of its row.
    __m512i cv[16];
    for (int i = 0; i < 8; ++i) cv[i] = cv[i + 8] = h[i];
    transpose16(cv);
    for (size_t l = 0; l < n; ++l) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * l),
                            _mm512_castsi512_si256(cv[l]));
    }
}

#undef KORVEL_AVX512
#pragma GCC diagnostic pop

size_t processor_lanes() {
    static const size_t lanes = __builtin_cpu_supports("avx512f") ? 16
                                : __builtin_cpu_supports("avx2")  ? 8
                                                                  : 1;
    return lanes;
}
#else
size_t processor_lanes() { return 1; }
#endif

std::atomic<size_t> lane_cap{16};

size_t simd_lanes() { return std::min(lane_cap.load(std::memory_order_relaxed), processor_lanes()); }

// Fewest inputs worth a vector pass: below them the lanes left empty cost more than hashing the
// inputs one by one (or, for 16 lanes, eight at a time).
constexpr size_t kMinFor16Lanes = 9;
constexpr size_t kMinFor8Lanes = 2;

// The chaining values of the batch's first n inputs, 32 bytes each, in order. `out` may be the
// batch's own bytes when it is no further along than the inputs (as when parents replace their
// children in place): every pass reads its inputs before it writes.
void hash_many(Batch b, size_t n, const uint32_t key[8], uint8_t* out) {
    const size_t width = simd_lanes();
    while (n > 0) {
        size_t done = 1;
#ifdef KORVEL_BLAKE3_SIMD
        if (width >= 16 && n >= kMinFor16Lanes) {
            done = std::min<size_t>(n, 16);
            hash16_avx512(b, done, key, out);
        } else if (width >= 8 && n >= kMinFor8Lanes) {
            done = std::min<size_t>(n, 8);
            hash8_avx2(b, done, key, out);
        } else {
            hash_one(b, key, out);
        }
#else
        (void)width;
        hash_one(b, key, out);
#endif
        b.base += done * b.stride;
        if (b.increment) b.counter += done;
        out += done * 32;
        n -= done;
    }
}

// Most whole chunks hashed in one run; their chaining values (8 KiB) stay on the stack.
constexpr size_t kMaxRunLog = 8;
constexpr size_t kMaxRun = size_t{1} << kMaxRunLog;

// The chaining value of the subtree over the 2^log chunk values at `cvs`, merged a level at a
// time with each level's parents side by side (overwrites `cvs`). Never the root.
void merge_subtree(uint8_t* cvs, size_t log, const uint32_t key[8], uint32_t flags,
                   uint32_t out[8]) {
    for (size_t n = size_t{1} << log; n > 1; n /= 2) {
        hash_many({cvs, 2 * 32, 1, 0, false, flags | kParent, 0, 0}, n / 2, key, cvs);
    }
    for (int w = 0; w < 8; ++w) out[w] = load32(cvs + 4 * w);
}

}  // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
    std::memcpy(key_, key, sizeof key_);
    start_chunk(0);
}

Hasher Hasher::keyed(const Key& key) {
    uint32_t words[8];
    key_words(key.data(), words);
    return Hasher(words, kKeyedHash);
}

Hasher Hasher::derive_key(std::string_view context) {
    Hasher ctx(kIv, kDeriveKeyContext);
    ctx.update(context);
    Digest context_key = ctx.finalize();
    uint32_t words[8];
    key_words(context_key.data(), words);
    return Hasher(words, kDeriveKeyMaterial);
}

void Hasher::start_chunk(uint64_t counter) {
    std::memcpy(chunk_.cv, key_, sizeof key_);
    chunk_.counter = counter;
    std::memset(chunk_.block, 0, sizeof chunk_.block);
    chunk_.block_len = 0;
    chunk_.blocks_compressed = 0;
}

// Adds the value of a finished subtree, `total` counting the finished subtrees of its size so far
// (chunks for a single chunk); completed subtrees (one per trailing zero bit of `total`) are merged
// into parents so the stack holds one value per level.
void Hasher::push_chunk_cv(const uint32_t cv[8], uint64_t total) {
    uint32_t value[8];
    std::memcpy(value, cv, sizeof value);
    while ((total & 1) == 0) {
        --stack_len_;
        parent_output(stack_[stack_len_], value, key_, flags_).chaining_value(value);
        total >>= 1;
    }
    std::memcpy(stack_[stack_len_++], value, sizeof value);
}

Hasher& Hasher::update(std::string_view data) {
    auto* in = reinterpret_cast<const uint8_t*>(data.data());
    size_t len = data.size();
    while (len > 0) {
        size_t chunk_used = size_t{chunk_.blocks_compressed} * kBlockLen + chunk_.block_len;
        if (chunk_used == kChunkLen) {
            // Only finish a chunk once more input arrives: the last chunk becomes the root.
            uint32_t cv[8];
            chunk_output(chunk_.cv, chunk_.block, chunk_.block_len, chunk_.counter,
                         flags_ | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u))
                .chaining_value(cv);
            uint64_t total = chunk_.counter + 1;
            push_chunk_cv(cv, total);
            start_chunk(total);
            chunk_used = 0;
        }
        // At a chunk boundary with more than a whole chunk ahead: hash the whole chunks side by
        // side, all but the one holding the last byte (it may become the root), and ending at a
        // multiple of kMaxRun so that the next run's subtrees can be whole.
        if (chunk_used == 0 && len > kChunkLen) {
            const uint64_t counter = chunk_.counter;
            const size_t run =
                std::min<size_t>((len - 1) / kChunkLen, kMaxRun - counter % kMaxRun);
            uint8_t cvs[kMaxRun * 32];
            hash_many({in, kChunkLen, kChunkLen / kBlockLen, counter, true, flags_, kChunkStart,
                       kChunkEnd},
                      run, key_, cvs);
            // Each piece the largest subtree that starts at its chunk index and fits the run.
            for (size_t done = 0; done < run;) {
                const uint64_t first = counter + done;
                size_t log = kMaxRunLog;
                while ((size_t{1} << log) > run - done || (first & ((uint64_t{1} << log) - 1)) != 0) {
                    --log;
                }
                uint32_t cv[8];
                merge_subtree(cvs + done * 32, log, key_, flags_, cv);
                push_chunk_cv(cv, (first >> log) + 1);
                done += size_t{1} << log;
            }
            start_chunk(counter + run);
            in += run * kChunkLen;
            len -= run * kChunkLen;
            continue;
        }
        if (chunk_.block_len == kBlockLen) {
            uint32_t full[16];
            uint32_t f = flags_ | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
            compress(chunk_.cv, chunk_.block, kBlockLen, chunk_.counter, f, full);
            std::memcpy(chunk_.cv, full, 32);
            ++chunk_.blocks_compressed;
            std::memset(chunk_.block, 0, sizeof chunk_.block);
            chunk_.block_len = 0;
        }
        size_t take = std::min(len, kBlockLen - chunk_.block_len);
        std::memcpy(chunk_.block + chunk_.block_len, in, take);
        chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
        in += take;
        len -= take;
    }
    return *this;
}

void Hasher::write_root(uint8_t* out, size_t len) const {
    Output o = chunk_output(chunk_.cv, chunk_.block, chunk_.block_len, chunk_.counter,
                            flags_ | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u));
    for (size_t i = stack_len_; i > 0; --i) {
        uint32_t right[8];
        o.chaining_value(right);
        o = parent_output(stack_[i - 1], right, key_, flags_);
    }
    uint64_t block_counter = 0;
    while (len > 0) {
        uint32_t words[16];
        compress(o.cv, o.block, o.block_len, block_counter++, o.flags | kRoot, words);
        uint8_t bytes[64];
        for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
        size_t take = std::min(len, sizeof bytes);
        std::memcpy(out, bytes, take);
        out += take;
        len -= take;
    }
}

Digest Hasher::finalize() const {
    Digest d;
    write_root(d.data(), d.size());
    return d;
}

std::string Hasher::finalize_xof(size_t len) const {
    std::string out(len, '\0');
    write_root(reinterpret_cast<uint8_t*>(out.data()), len);
    return out;
}

Digest hash(std::string_view data) { return Hasher().update(data).finalize(); }

Digest keyed_hash(const Key& key, std::string_view data) {
    return Hasher::keyed(key).update(data).finalize();
}

Digest derive_key(std::string_view context, std::string_view material) {
    return Hasher::derive_key(context).update(material).finalize();
}

std::string to_hex(const Digest& d) {
    return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace testing {
size_t cap_simd_lanes(size_t lanes) {
    return lane_cap.exchange(std::max<size_t>(lanes, 1), std::memory_order_relaxed);
}
size_t simd_lanes() { return blake3::simd_lanes(); }
}  // namespace testing

}  // namespace korvel::blake3
