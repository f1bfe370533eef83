// Checksums used by every stored format.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

// CRC-32 with the IEEE (zlib) polynomial. `seed` continues an earlier crc32 result.
uint32_t crc32(std::string_view data, uint32_t seed = 0);

// XXH3-64 with seed 0.
uint64_t xxh3_64(std::string_view data);

}  // namespace korvel
