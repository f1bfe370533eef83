/*
 * Reads numeric settings from environment variables on every call and keeps nothing between calls.
 * Two of the three readers share a strict path that turns a malformed value into a precondition
 * error; the gate timeout parses directly and falls back to its default, so it reports no error.
 */
#include "storage/flush/flush_settings.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace korvel::flush {
namespace {

// Digits after an optional "+", within u64; the failure text names what is wrong.
Result<uint64_t, std::string> parse_decimal(std::string_view s) {
    // Only one sign is dropped: "+7" is 7, "+" fails as empty and "++7" as an invalid digit.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return err(std::string("cannot parse integer from empty string"));
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return err(std::string("invalid digit found in string"));
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying so the next step cannot wrap: at v = 1844674407370955161 a
        // digit of 5 reaches the u64 maximum exactly, and 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return err(std::string("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return v;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the sequence length: 0xC3 gives 2, while a stray continuation byte
        // such as 0x80 gives 0 and is refused.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A set variable must be UTF-8 and a decimal integer; unset gives none.
StorageResult<std::optional<uint64_t>> read_decimal(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::optional<uint64_t>();
    std::string_view s(raw);
    if (!valid_utf8(s)) return err(StorageError::precondition(std::string(name) + " is not valid UTF-8"));
    auto v = parse_decimal(s);
    if (!v.ok())
        return err(StorageError::precondition("invalid " + std::string(name) + "=" + std::string(s) + ": " +
                                              v.error()));
    return std::optional<uint64_t>(*v);
}

}  // namespace

uint64_t gate_timeout() {
    constexpr uint64_t kDefault = 600;
    const char* raw = std::getenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS");
    if (!raw) return kDefault;
    auto v = parse_decimal(raw);
    // Zero, empty and non-numeric values all give 600, so the result is at least 1.
    return v.ok() && *v != 0 ? *v : kDefault;
}

StorageResult<uint64_t> sidecar_sort_memory_bytes() {
    constexpr uint64_t kMin = 65536;
    auto v = KORVEL_TRY(read_decimal("KORVEL_SIDECAR_SORT_MEMORY_BYTES"));
    if (!v) return uint64_t{8u << 20};
    // The unset default has already returned; 65535 is refused here and 65536 accepted.
    if (*v < kMin)
        return err(StorageError::precondition("external pair sort memory must be at least " +
                                              std::to_string(kMin) + " bytes"));
    return *v;
}

StorageResult<std::optional<uint64_t>> legacy_index_max_bytes() {
    // Zero is passed on as a value, distinct from unset.
    return read_decimal("KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES");
}

}  // namespace korvel::flush
