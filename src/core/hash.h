// Checksums used by every stored format.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

// CRC-32 with the IEEE (zlib) polynomial. `seed` continues an earlier crc32 result. Runs on the
// fastest engine this CPU has (chosen once); every engine gives the same result.
uint32_t crc32(std::string_view data, uint32_t seed = 0);

// The ways crc32 can run: eight-table lookup (any CPU), folding 16-byte blocks by carry-less
// multiplication (x86-64 with PCLMULQDQ), and the same folding 64 bytes per instruction (x86-64
// with AVX-512 and VPCLMULQDQ).
enum class Crc32Engine : uint8_t { Portable, Clmul, WideClmul };

// Whether `engine` runs on this CPU (Portable always does).
bool crc32_engine_available(Crc32Engine engine);
// crc32 on `engine`; an engine this CPU lacks falls back to the portable one.
uint32_t crc32_with(Crc32Engine engine, std::string_view data, uint32_t seed = 0);

// XXH3-64 with seed 0.
uint64_t xxh3_64(std::string_view data);

}  // namespace korvel
