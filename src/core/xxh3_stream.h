// XXH3-64 over bytes that arrive piece by piece.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

// XXH3-64 with seed 0 of the concatenation of every update, as xxh3_64 of the whole.
class Xxh3Stream {
public:
    Xxh3Stream();
    ~Xxh3Stream();
    Xxh3Stream(const Xxh3Stream&) = delete;
    Xxh3Stream& operator=(const Xxh3Stream&) = delete;
    void update(std::string_view bytes);
    void update_u32(uint32_t v);  // little-endian
    void update_u64(uint64_t v);  // little-endian
    uint64_t digest() const;

private:
    void* state_;
};

}  // namespace korvel
