// UTC instants with nanosecond precision and their RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds into that
// second. `nanos` reaches up to 1'999'999'999 only while a leap second is being shown.
struct Timestamp {
    int64_t seconds = 0;
    uint32_t nanos = 0;

    static Timestamp now();
    // Builds from a civil UTC date-time; no range checks beyond what the fields can hold.
    static Timestamp from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                unsigned minute, unsigned second, uint32_t nanos = 0);

    // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction is left out when the
    // nanoseconds are zero, else the shortest of 3, 6 or 9 digits that holds them exactly.
    // Years outside 0..9999 carry a sign and at least four digits.
    std::string to_rfc3339() const;

    // Parses an RFC 3339 date-time with "Z" or a numeric offset of less than a day and
    // converts it to UTC. Accepts "T", "t" or " " as separator, "z" for "Z", any number of
    // fraction digits (beyond nine are dropped) and second 60 as a leap second. The whole
    // text must be consumed; the error is a short description of the fault.
    static Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

    bool operator==(const Timestamp&) const = default;
};

}  // namespace korvel
