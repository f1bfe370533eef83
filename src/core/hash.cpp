#include "core/hash.h"

#include <xxhash.h>
#include <zlib.h>

#include <algorithm>

namespace korvel {

uint32_t crc32(std::string_view data, uint32_t seed) {
    uLong c = seed;
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    size_t n = data.size();
    // zlib takes a 32-bit length; feed larger inputs in chunks.
    while (n > 0) {
        uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        c = ::crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(c);
}

uint64_t xxh3_64(std::string_view data) { return XXH3_64bits(data.data(), data.size()); }

}  // namespace korvel
