#include "core/hash.h"

#include <xxhash.h>

#include <bit>
#include <cstring>

#include "core/little_endian.h"
#include "core/xxh3_stream.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvel {
namespace {

// Bit-reflected CRC-32: the first bit of the stream is bit 0 of its first byte. The "register"
// below is the running state before the final inversion (crc32 results are its complement).
constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// t[k][b]: the register change of byte `b` followed by k zero bytes, so eight bytes fold into
// the register with eight independent lookups.
struct SliceTables {
    uint32_t t[8][256];
};

constexpr SliceTables make_slice_tables() {
    SliceTables s{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (kReflectedPoly & (0u - (c & 1u)));
        s.t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) s.t[k][b] = (s.t[k - 1][b] >> 8) ^ s.t[0][s.t[k - 1][b] & 0xFF];
    return s;
}

constexpr SliceTables kSlices = make_slice_tables();

inline uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

uint32_t table_update(uint32_t reg, const unsigned char* p, size_t n) {
    const auto& t = kSlices.t;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t lo = load_le32(p) ^ reg;
        const uint32_t hi = load_le32(p + 4);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; --n) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return reg;
}

#if defined(__x86_64__)

// Folding. A 16-byte block loaded little-endian holds, in its low quadword, the higher-degree
// half H of its polynomial and, in its high quadword, the lower half L. Moving the block `d` bits
// further down the stream multiplies it by x^d; modulo the polynomial that is
//   H * (x^(64+d) mod P) + L * (x^d mod P),
// two 64x32-bit carry-less products that fit in 128 bits and are xored into the block found
// there. A carry-less product of two reflected quadwords lands one degree low in the reflected
// 128-bit result, so each constant carries one power less: x^(63+d) and x^(d-1), stored
// reflected in the top 32 bits of a quadword.
constexpr uint64_t x_pow_mod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32) r ^= 0x104C11DB7ull;
    }
    return r;
}

constexpr uint64_t reflected_high(uint64_t r) {
    uint64_t out = 0;
    for (int m = 0; m < 32; ++m)
        if ((r >> m) & 1) out |= uint64_t(1) << (63 - m);
    return out;
}

struct FoldConstants {
    uint64_t low_half;   // multiplies the low quadword (earlier bytes)
    uint64_t high_half;  // multiplies the high quadword
};

constexpr FoldConstants fold_by(unsigned bits) {
    return {reflected_high(x_pow_mod(63 + bits)), reflected_high(x_pow_mod(bits - 1))};
}

constexpr FoldConstants kFold128 = fold_by(128);
constexpr FoldConstants kFold512 = fold_by(512);
constexpr FoldConstants kFold256 = fold_by(256);
constexpr FoldConstants kFold1024 = fold_by(1024);

#define KORVEL_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define KORVEL_WIDE_TARGET __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))

KORVEL_CLMUL_TARGET inline __m128i constants128(FoldConstants k) {
    return _mm_set_epi64x(static_cast<long long>(k.high_half), static_cast<long long>(k.low_half));
}

KORVEL_CLMUL_TARGET inline __m128i fold128(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

KORVEL_CLMUL_TARGET inline __m128i load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The last accumulator, followed by `blocks` more 16-byte blocks at `p`, to the register. The
// accumulator is congruent to everything folded into it, so the register of its 16 bytes taken
// from zero is the register of the whole run.
KORVEL_CLMUL_TARGET uint32_t finish_blocks(__m128i x, const unsigned char* p, size_t blocks) {
    const __m128i k1 = constants128(kFold128);
    for (; blocks > 0; --blocks, p += 16) x = fold128(x, k1, load128(p));
    alignas(16) unsigned char bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), x);
    return table_update(0, bytes, 16);
}

// `blocks` (at least 4) 16-byte blocks at `p`, continuing `reg`: four accumulators 64 bytes
// apart hide the multiply latency.
KORVEL_CLMUL_TARGET uint32_t clmul_blocks(uint32_t reg, const unsigned char* p, size_t blocks) {
    // The register enters as the first four bytes xored with it.
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
    p += 64;
    blocks -= 4;
    const __m128i k4 = constants128(kFold512);
    for (; blocks >= 4; blocks -= 4, p += 64) {
        x0 = fold128(x0, k4, load128(p));
        x1 = fold128(x1, k4, load128(p + 16));
        x2 = fold128(x2, k4, load128(p + 32));
        x3 = fold128(x3, k4, load128(p + 48));
    }
    const __m128i k1 = constants128(kFold128);
    x1 = fold128(x0, k1, x1);
    x2 = fold128(x1, k1, x2);
    x3 = fold128(x2, k1, x3);
    return finish_blocks(x3, p, blocks);
}

KORVEL_WIDE_TARGET inline __m256i fold256(__m256i z, __m256i k, __m256i next) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(z, k, 0x00), _mm256_clmulepi64_epi128(z, k, 0x11)),
                            next);
}

KORVEL_WIDE_TARGET inline __m256i load256(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KORVEL_WIDE_TARGET inline __m256i constants256(FoldConstants k) {
    const auto lo = static_cast<long long>(k.low_half), hi = static_cast<long long>(k.high_half);
    return _mm256_set_epi64x(hi, lo, hi, lo);
}

// `blocks` (at least 8) 16-byte blocks at `p`, continuing `reg`: four 32-byte accumulators
// 128 bytes apart, each instruction folding two blocks. (512-bit registers would halve the
// instructions again, but switching the core into and out of them costs more than a page's
// checksum saves when lookups interleave them with ordinary code.)
KORVEL_WIDE_TARGET uint32_t wide_blocks(uint32_t reg, const unsigned char* p, size_t blocks) {
    __m256i z0 = _mm256_xor_si256(load256(p), _mm256_set_epi64x(0, 0, 0, reg));
    __m256i z1 = load256(p + 32), z2 = load256(p + 64), z3 = load256(p + 96);
    p += 128;
    blocks -= 8;
    const __m256i k8 = constants256(kFold1024);
    for (; blocks >= 8; blocks -= 8, p += 128) {
        z0 = fold256(z0, k8, load256(p));
        z1 = fold256(z1, k8, load256(p + 32));
        z2 = fold256(z2, k8, load256(p + 64));
        z3 = fold256(z3, k8, load256(p + 96));
    }
    const __m256i k2 = constants256(kFold256);
    z1 = fold256(z0, k2, z1);
    z2 = fold256(z1, k2, z2);
    z3 = fold256(z2, k2, z3);
    for (; blocks >= 2; blocks -= 2, p += 32) z3 = fold256(z3, k2, load256(p));
    const __m128i x = fold128(_mm256_castsi256_si128(z3), constants128(kFold128), _mm256_extracti128_si256(z3, 1));
    // Clean upper register halves before going back to code built without AVX: left dirty, they
    // slow every later SSE instruction of the caller (the compiler does not add this here).
    _mm256_zeroupper();
    return finish_blocks(x, p, blocks);
}

bool cpu_has(Crc32Engine engine) {
    switch (engine) {
        case Crc32Engine::Portable: return true;
        case Crc32Engine::Clmul: return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
        case Crc32Engine::WideClmul:
            return cpu_has(Crc32Engine::Clmul) && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("vpclmulqdq");
    }
    return false;
}

#else

bool cpu_has(Crc32Engine engine) { return engine == Crc32Engine::Portable; }

#endif

Crc32Engine best_engine() {
    for (Crc32Engine e : {Crc32Engine::WideClmul, Crc32Engine::Clmul})
        if (cpu_has(e)) return e;
    return Crc32Engine::Portable;
}

// `engine` must be available.
uint32_t crc32_on(Crc32Engine engine, std::string_view data, uint32_t seed) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    uint32_t reg = ~seed;
#if defined(__x86_64__)
    const size_t blocks = n / 16;
    size_t done = 0;
    if (engine == Crc32Engine::WideClmul && blocks >= 8) {
        reg = wide_blocks(reg, p, blocks);
        done = blocks * 16;
    } else if (engine != Crc32Engine::Portable && blocks >= 4) {
        reg = clmul_blocks(reg, p, blocks);
        done = blocks * 16;
    }
    p += done;
    n -= done;
#else
    (void)engine;
#endif
    return ~table_update(reg, p, n);
}

}  // namespace

bool crc32_engine_available(Crc32Engine engine) { return cpu_has(engine); }

uint32_t crc32_with(Crc32Engine engine, std::string_view data, uint32_t seed) {
    return crc32_on(cpu_has(engine) ? engine : Crc32Engine::Portable, data, seed);
}

uint32_t crc32(std::string_view data, uint32_t seed) {
    static const Crc32Engine engine = best_engine();
    return crc32_on(engine, data, seed);
}

uint64_t xxh3_64(std::string_view data) { return XXH3_64bits(data.data(), data.size()); }

Xxh3Stream::Xxh3Stream() : state_(XXH3_createState()) { XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_)); }
Xxh3Stream::~Xxh3Stream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void Xxh3Stream::update(std::string_view bytes) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
}
void Xxh3Stream::update_u32(uint32_t v) {
    char b[4];
    le::store_u32(b, v);
    update(std::string_view(b, sizeof b));
}
void Xxh3Stream::update_u64(uint64_t v) {
    char b[8];
    le::store_u64(b, v);
    update(std::string_view(b, sizeof b));
}
uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_)); }

}  // namespace korvel
