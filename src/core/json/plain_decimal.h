// Plain decimal texts ("-12.375": digits, a point, digits; no exponent) to the nearest double,
// the answer std::from_chars gives, without its general machinery for the common short case.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::json {

// The double nearest to `text` (ties to even), or false when the text is not a plain decimal:
// an optional '-', one or more digits, '.', one or more digits, nothing else.
bool plain_decimal(std::string_view text, double& out);

// m / 10^fraction, the nearest double, when that is quick and sure here (0 <= fraction); false
// otherwise, and the caller reads its text the general way.
bool scaled_decimal(uint64_t m, int fraction, double& out);

}  // namespace korvel::json
