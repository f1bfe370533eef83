#include "core/blake3.h"

#include <algorithm>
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
#pragma GCC unroll 7
    for (const auto& r : kSchedule) {
        g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
        g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
        g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
        g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
        g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
        g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
        g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
        g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
    }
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

// Whole chunks hashed side by side, one per vector lane: a chunk's value depends only on its
// bytes and its index, so kLanes chunks are independent. A manifest body of a few hundred KiB is
// hashed on every commit; this is several times the speed of one chunk at a time.
#if defined(__x86_64__) && defined(__GNUC__)
#define KORVEL_BLAKE3_AVX2 1

constexpr size_t kLanes = 8;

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

// The chaining values of the kLanes whole chunks at `in`, whose indexes start at `counter`.
__attribute__((target("avx2"))) void hash_chunks_avx2(const uint8_t* in, uint64_t counter,
                                                      const uint32_t key[8], uint32_t flags,
                                                      uint8_t out[kLanes][32]) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
    alignas(32) uint32_t lo[kLanes];
    alignas(32) uint32_t hi[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
        lo[l] = static_cast<uint32_t>(counter + l);
        hi[l] = static_cast<uint32_t>((counter + l) >> 32);
    }
    const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    constexpr size_t kBlocks = kChunkLen / kBlockLen;
    for (size_t b = 0; b < kBlocks; ++b) {
        __m256i m[16];
        for (size_t half = 0; half < 2; ++half) {
            for (size_t l = 0; l < kLanes; ++l) {
                m[half * 8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                    in + l * kChunkLen + b * kBlockLen + half * 32));
            }
            transpose8(m + half * 8);
        }
        const uint32_t f = flags | (b == 0 ? kChunkStart : 0u) | (b + 1 == kBlocks ? kChunkEnd : 0u);
        __m256i s[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm256_set1_epi32(static_cast<int>(kIv[0])),
                         _mm256_set1_epi32(static_cast<int>(kIv[1])),
                         _mm256_set1_epi32(static_cast<int>(kIv[2])),
                         _mm256_set1_epi32(static_cast<int>(kIv[3])),
                         counter_lo,
                         counter_hi,
                         _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                         _mm256_set1_epi32(static_cast<int>(f))};
#pragma GCC unroll 7
        for (const auto& r : kSchedule) {
            g8(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
            g8(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
            g8(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
            g8(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
            g8(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
            g8(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
            g8(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
            g8(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
        }
        for (int i = 0; i < 8; ++i) h[i] = xor_(s[i], s[i + 8]);
    }
    transpose8(h);
    for (size_t l = 0; l < kLanes; ++l) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[l]), h[l]);
    }
}

#undef KORVEL_AVX2

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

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

// Adds a finished chunk's value; completed subtrees (one per trailing zero bit of the chunk
// count) are merged into parents so the stack holds one value per level.
void Hasher::push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks) {
    uint32_t value[8];
    std::memcpy(value, cv, sizeof value);
    while ((total_chunks & 1) == 0) {
        --stack_len_;
        parent_output(stack_[stack_len_], value, key_, flags_).chaining_value(value);
        total_chunks >>= 1;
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
#ifdef KORVEL_BLAKE3_AVX2
        // A fresh chunk with more than kLanes whole chunks of input ahead (the last chunk must
        // stay open: it may become the root).
        if (chunk_used == 0 && len > kLanes * kChunkLen && has_avx2()) {
            do {
                uint8_t cvs[kLanes][32];
                hash_chunks_avx2(in, chunk_.counter, key_, flags_, cvs);
                for (size_t l = 0; l < kLanes; ++l) {
                    uint32_t cv[8];
                    std::memcpy(cv, cvs[l], sizeof cv);
                    push_chunk_cv(cv, chunk_.counter + l + 1);
                }
                start_chunk(chunk_.counter + kLanes);
                in += kLanes * kChunkLen;
                len -= kLanes * kChunkLen;
            } while (len > kLanes * kChunkLen);
            continue;
        }
#endif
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

}  // namespace korvel::blake3
