/*
 * Converts between day or microsecond counts and calendar fields. Years are counted from 1 March
 * inside 400-year eras of 146097 days, so a leap day falls at the end of its year. Microsecond
 * counts are split into whole days and a remainder, and the days go through the same date
 * conversion. The checked variants convert first and then test the resulting year.
 */
#include "core/civil_time.h"

namespace korvel::civil {
namespace {

constexpr int64_t kMicrosPerDay = 86'400'000'000;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Division truncates toward zero, so an inexact negative quotient is one too high: -1 over a
    // day gives 0, corrected to -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool four_digit_year(int64_t year) { return year >= 1 && year <= 9999; }

constexpr const char* kRange = " is outside the representable range 0001-01-01 to 9999-12-31";

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days, in 400-year eras.
Date from_days(int64_t days) {
    // Shift the epoch to 0000-03-01; do the arithmetic in __int128 so extreme counts cannot
    // overflow.
    __int128 z = static_cast<__int128>(days) + 719468;
    // The shift makes truncating division round down: z = -1 gives era -1 and doe 146096, not a
    // negative doe.
    __int128 era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<int64_t>(z - era * 146097);                       // [0, 146096]
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;     // [0, 399]
    __int128 y = static_cast<__int128>(yoe) + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
    int64_t mp = (5 * doy + 2) / 153;                                        // [0, 11]
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);                  // [1, 31]
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);                     // [1, 12]
    // January and February close the March-based year, so they belong to the next civil year.
    return Date{static_cast<int64_t>(y + (m <= 2)), m, d};
}

int64_t to_days(int64_t year, int month, int day) {
    // Inverse of from_days. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, which sums to
    // 719468 and yields 0.
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

DateTime from_micros(int64_t micros) {
    int64_t days = floor_div(micros, kMicrosPerDay);
    // In 128 bits: days * kMicrosPerDay can pass the int64 range for the extreme counts.
    auto rest = static_cast<int64_t>(static_cast<__int128>(micros) -
                                     static_cast<__int128>(days) * kMicrosPerDay);
    // Floor division keeps rest within [0, kMicrosPerDay), so no time field is negative.
    int64_t secs = rest / 1'000'000;
    return DateTime{from_days(days), static_cast<int>(secs / 3600),
                    static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                    static_cast<int>(rest % 1'000'000)};
}

Result<Date, std::string> checked_from_days(int64_t days) {
    Date d = from_days(days);
    if (!four_digit_year(d.year)) {
        return err("date " + std::to_string(days) + " (days since 1970-01-01)" + kRange);
    }
    return d;
}

Result<DateTime, std::string> checked_from_micros(int64_t micros) {
    DateTime t = from_micros(micros);
    if (!four_digit_year(t.date.year)) {
        return err("date-time " + std::to_string(micros) +
                   " (microseconds since 1970-01-01 00:00:00 UTC)" + kRange);
    }
    return t;
}

}  // namespace korvel::civil
