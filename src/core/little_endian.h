// The little-endian codec of every fixed-width field the stored formats hold. Loads and stores
// work on bytes the caller has already bounded (a ByteCursor does that for decoders); widths
// are at most 8.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvel::le {

template <class T>
inline T byte_swapped(T v) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    else return static_cast<T>(__builtin_bswap64(v));
}

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = byte_swapped(v);
    return v;
}

inline uint16_t load_u16(const char* p) { return load<uint16_t>(p); }
inline uint32_t load_u32(const char* p) { return load<uint32_t>(p); }
inline uint64_t load_u64(const char* p) { return load<uint64_t>(p); }

// The low `width` bytes at p as an unsigned number.
inline uint64_t load_n(const char* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

template <class T>
inline void store(char* p, T v) {
    if constexpr (std::endian::native == std::endian::big) v = byte_swapped(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_u16(char* p, uint16_t v) { store(p, v); }
inline void store_u32(char* p, uint32_t v) { store(p, v); }
inline void store_u64(char* p, uint64_t v) { store(p, v); }

// Appends the low `width` bytes of v.
inline void append_n(std::string& out, uint64_t v, unsigned width) {
    char b[8];
    store_u64(b, v);
    out.append(b, width < 8 ? width : 8);
}

inline void append_u16(std::string& out, uint16_t v) { append_n(out, v, 2); }
inline void append_u32(std::string& out, uint32_t v) { append_n(out, v, 4); }
inline void append_u64(std::string& out, uint64_t v) { append_n(out, v, 8); }

}  // namespace korvel::le
