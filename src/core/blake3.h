// BLAKE3: hash, keyed hash, key derivation and extendable output. Single-threaded; runs of whole
// chunks and the parent nodes above them are hashed 16 at a time with AVX-512, or 8 at a time
// with AVX2, where the processor has it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::blake3 {

constexpr size_t kKeyLen = 32;
constexpr size_t kOutLen = 32;
using Key = std::array<uint8_t, kKeyLen>;
using Digest = std::array<uint8_t, kOutLen>;

// Incremental hasher. update() may be called any number of times with any split of the input;
// finalize() does not change the state, so more input may follow.
class Hasher {
public:
    Hasher();                                        // plain hash
    static Hasher keyed(const Key& key);             // keyed hash (MAC)
    static Hasher derive_key(std::string_view context);  // key material under a context text

    Hasher& update(std::string_view data);
    Digest finalize() const;
    // The first `len` bytes of the extendable output (its first 32 bytes equal finalize()).
    std::string finalize_xof(size_t len) const;

private:
    Hasher(const uint32_t key[8], uint32_t flags);
    struct Chunk {
        uint32_t cv[8];
        uint64_t counter = 0;
        uint8_t block[64] = {};
        uint8_t block_len = 0;
        uint8_t blocks_compressed = 0;
    };
    void start_chunk(uint64_t counter);
    void push_chunk_cv(const uint32_t cv[8], uint64_t total);
    void write_root(uint8_t* out, size_t len) const;

    uint32_t key_[8];
    uint32_t flags_;
    Chunk chunk_;
    uint32_t stack_[54][8];  // one chaining value per level: enough for 2^64 bytes
    uint8_t stack_len_ = 0;
};

Digest hash(std::string_view data);
Digest keyed_hash(const Key& key, std::string_view data);
Digest derive_key(std::string_view context, std::string_view material);

// Lower-case hexadecimal text of a digest.
std::string to_hex(const Digest& d);

namespace testing {
// Caps how many inputs are compressed side by side: 1 is the plain path, 8 AVX2, 16 AVX-512
// (never above what the processor has). Returns the cap in force before. Process-wide; for tests
// and benchmarks, which restore it afterwards.
size_t cap_simd_lanes(size_t lanes);
// The width in force: the cap, bounded by the processor.
size_t simd_lanes();
}  // namespace testing

}  // namespace korvel::blake3
