// 128-bit UUIDs: the hyphenated text form, its parser, and version-7 generation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel::uuid {

// The 16 bytes in the UUID's own order (byte 0 is the most significant).
using Bytes = std::array<uint8_t, 16>;

// Lower-case hyphenated 8-4-4-4-12 form, 36 characters.
std::string to_string(const Bytes& id);

// Parses the simple (32 digits), hyphenated, braced and "urn:uuid:" forms, digits in either
// case. The error is the parser's description of the fault, e.g.
// "invalid character: found `g` at 3" (positions count bytes of `text` from 0).
Result<Bytes, std::string> parse(std::string_view text);

// Fills `out` from the operating system's cryptographic random source.
void fill_random(void* out, size_t len);

// A version-7 generator. Identifiers from one generator strictly increase in generation order,
// also when the clock steps backwards: the last time stamp is kept and a 42-bit counter
// advances instead. Thread-safe.
class V7Generator {
public:
    using Clock = std::function<uint64_t()>;  // Unix time in milliseconds
    using Random = std::function<void(void*, size_t)>;

    V7Generator(Clock clock, Random random);
    Bytes next();
    // Sets the last time stamp and counter, so tests can reach the counter's overflow.
    void set_state_for_test(uint64_t last_ms, uint64_t counter);

private:
    std::mutex mu_;
    Clock clock_;
    Random random_;
    uint64_t last_ms_ = 0;
    uint64_t counter_ = 0;
};

// The process-wide generator (system clock, OS random source) behind new_v7.
V7Generator& process_generator();

// A fresh version-7 UUID from the process-wide generator.
inline Bytes new_v7() { return process_generator().next(); }

}  // namespace korvel::uuid
