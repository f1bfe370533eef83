#include "core/json/plain_decimal.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace korvel::json {
namespace {

// 10^k as long doubles: every one up to 10^27 is exact in the 64-bit significand (5^27 < 2^64).
constexpr int kMaxExactPower = 27;
constexpr long double kPowers[kMaxExactPower + 1] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
    1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
constexpr double kDoublePowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool general(std::string_view text, double& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

bool plain_decimal(std::string_view text, double& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool minus = p != end && *p == '-';
    if (minus) ++p;
    uint64_t m = 0;
    int digits = 0;     // significant digits taken into m (leading zeros not counted)
    int fraction = 0;   // digits after the point
    bool point = false, any_before = false, any_after = false;
    for (; p != end; ++p) {
        const char c = *p;
        if (c == '.') {
            if (point || !any_before) return false;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        (point ? any_after : any_before) = true;
        if (point) ++fraction;
        if (m == 0 && c == '0') continue;
        // Past 19 digits m might not hold them: the general reader takes the text.
        if (++digits > 19) return general(text, out);
        m = m * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!point || !any_after) return false;
    double v;
    if (!scaled_decimal(m, fraction, v)) return general(text, out);
    out = minus ? -v : v;
    return true;
}

bool scaled_decimal(uint64_t m, int fraction, double& out) {
    if (m == 0) {
        out = 0.0;
        return true;
    }
    if (m <= (uint64_t{1} << 53) && fraction <= 22) {
        // Both exact as doubles: one correctly rounded division.
        out = static_cast<double>(m) / kDoublePowers[fraction];
        return true;
    }
    if (std::numeric_limits<long double>::digits != 64 || fraction > kMaxExactPower) return false;
    // Both exact in 64 bits, the quotient correctly rounded to 64 bits; rounding that to 53 bits
    // again is the nearest double unless it sits on (or next to) a halfway point of two
    // doubles, which the low 11 of its 64 significand bits show.
    const long double q = static_cast<long double>(m) / kPowers[fraction];
    uint64_t significand;
    std::memcpy(&significand, &q, sizeof significand);
    const uint64_t low = significand & 0x7FF;
    if (low >= 0x3FF && low <= 0x401) return false;
    out = static_cast<double>(q);
    return true;
}

}  // namespace korvel::json
