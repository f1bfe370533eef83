// Proleptic Gregorian calendar arithmetic for stored dates (days since 1970-01-01) and
// date-times (microseconds since 1970-01-01 00:00:00 UTC).
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace korvel::civil {

struct Date {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

struct DateTime {
    Date date;
    int hour;         // 0..23
    int minute;       // 0..59
    int second;       // 0..59
    int microsecond;  // 0..999999
};

// The calendar date `days` after 1970-01-01 (negative: before). Exact for every int64 count
// whose year fits in int64.
Date from_days(int64_t days);
// Days from 1970-01-01 to the given date (month 1..12, day 1..31, not range-checked).
int64_t to_days(int64_t year, int month, int day);
// Splits microseconds by floor division: -1 is 1969-12-31 23:59:59.999999.
DateTime from_micros(int64_t micros);

// The same conversions limited to the years 1 to 9999, the range that four-digit calendars
// (and Python's datetime) can show. Outside it the error names the stored value, e.g.
// "date-time 253402300800000000 (microseconds since 1970-01-01 00:00:00 UTC) is outside the
// representable range 0001-01-01 to 9999-12-31".
Result<Date, std::string> checked_from_days(int64_t days);
Result<DateTime, std::string> checked_from_micros(int64_t micros);

}  // namespace korvel::civil
