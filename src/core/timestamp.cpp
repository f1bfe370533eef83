/*
 * Converts between UTC instants, civil dates and RFC 3339 text with plain integer day arithmetic.
 * Writing splits the seconds into a day number and a second of the day, then turns the day number
 * into a date. Parsing goes the other way: a cursor reads the fields from left to right, and the
 * date and time are range-checked once the whole text has matched, before any day is computed. A
 * leap second is held as second 59 with an extra billion in the nanoseconds, and both directions
 * use that form.
 */
#include "core/timestamp.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace korvel {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Signed years beyond this many digits cannot be held in seconds since the epoch anyway.
constexpr size_t kMaxYearDigits = 12;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count towards the year before, so the leap day falls at the end of the
    // counted year and shifts no other month.
    y -= m <= 2;
    // Rounds down for negative years as well, which keeps yoe within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // With months counted from March, (153 * k + 2) / 5 is the number of days before month k: 0,
    // 31, 61 and so on.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 is counted as year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based years. Day 0 gives doe 135080, yoe
// 369, doy 306 and mp 10, hence 1 January 1970.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far before dividing by 365. Without this the last day of
    // the era, doe 146096, would land in year 400 instead of 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1..12, as it indexes the table unchecked.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds towards minus infinity where C++ division rounds towards zero: floor_div(-1,
// 1'000'000'000) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void append_digits(std::string& out, uint64_t v, int width) {
    char buf[24];
    // `width` is a minimum: shorter numbers get leading zeros and longer ones are written whole.
    // The buffer holds the 20 digits of the largest uint64_t and the terminator.
    int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
    out.append(buf, static_cast<size_t>(n));
}

// A cursor over the text. A failed read stops at the character that did not fit, so at_end() after
// a failure tells a text that is too short from a wrong character.
class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}
    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return at_end() ? '\0' : t_[i_]; }
    bool eat(char c) {
        // peek() also gives '\0' at the end, so the at_end() test keeps that from matching as a
        // real character.
        if (peek() != c || at_end()) return false;
        ++i_;
        return true;
    }
    // Exactly `n` decimal digits.
    bool digits(int n, unsigned& out) {
        unsigned v = 0;
        for (int k = 0; k < n; ++k) {
            char c = peek();
            if (at_end() || c < '0' || c > '9') return false;
            v = v * 10 + unsigned(c - '0');
            ++i_;
        }
        // Written only on success; after a failure `out` is unchanged, though the digits before
        // the fault have been consumed.
        out = v;
        return true;
    }
    size_t pos() const { return i_; }
    void advance() { ++i_; }

private:
    std::string_view t_;
    size_t i_ = 0;
};

}  // namespace

Timestamp Timestamp::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Rounding down keeps the nanoseconds in 0..999'999'999 before 1970 too: -1 ns becomes second
    // -1 and 999'999'999 ns.
    int64_t secs = floor_div(ns, 1'000'000'000);
    return Timestamp{secs, static_cast<uint32_t>(ns - secs * 1'000'000'000)};
}

Timestamp Timestamp::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                unsigned minute, unsigned second, uint32_t nanos) {
    // Second 60 is not folded into the nanoseconds here as the parser does; it simply counts as
    // the first second of the next minute.
    int64_t days = days_from_civil(year, month, day);
    return Timestamp{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

std::string Timestamp::to_rfc3339() const {
    // Floor division without forming days * 86400, which overflows near the counter's ends.
    int64_t days = seconds / kSecondsPerDay;
    int64_t sod = seconds % kSecondsPerDay;
    // Before 1970 the remainder is negative. Second -1 gives day 0 and -1, corrected to day -1 and
    // 86399, which is 1969-12-31T23:59:59Z.
    if (sod < 0) {
        sod += kSecondsPerDay;
        --days;
    }
    uint32_t ns = nanos;
    int64_t shown_sec = sod % 60;
    if (ns >= 1'000'000'000) {  // a leap second shows as second 60
        ns -= 1'000'000'000;
        shown_sec += 1;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out;
    out.reserve(32);
    if (y >= 0 && y <= 9999) {
        append_digits(out, static_cast<uint64_t>(y), 4);
    } else {
        // Year -5 is written as -0005, so the parser's minimum of four digits is met.
        out.push_back(y < 0 ? '-' : '+');
        append_digits(out, static_cast<uint64_t>(y < 0 ? -y : y), 4);
    }
    out.push_back('-');
    append_digits(out, m, 2);
    out.push_back('-');
    append_digits(out, d, 2);
    out.push_back('T');
    append_digits(out, static_cast<uint64_t>(sod / 3600), 2);
    out.push_back(':');
    append_digits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
    out.push_back(':');
    append_digits(out, static_cast<uint64_t>(shown_sec), 2);
    if (ns != 0) {
        out.push_back('.');
        // Tries the shortest form first: 250'000'000 gives .250, while 1'500'000 needs six digits
        // and gives .001500.
        if (ns % 1'000'000 == 0) {
            append_digits(out, ns / 1'000'000, 3);
        } else if (ns % 1000 == 0) {
            append_digits(out, ns / 1000, 6);
        } else {
            append_digits(out, ns, 9);
        }
    }
    out.push_back('Z');
    return out;
}

Result<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
    Scanner s(text);
    int64_t year = 0;
    unsigned month, day, hour, minute, second;
    if (s.peek() == '+' || s.peek() == '-') {
        // The signed form the writer uses for years outside 0..9999: at least four digits.
        bool neg = s.peek() == '-';
        s.advance();
        size_t start = s.pos();
        while (s.peek() >= '0' && s.peek() <= '9' && !s.at_end()) {
            // Checked before another digit is taken, so `year` stays below 10^12 and cannot
            // overflow. Leading zeros count as digits too.
            if (s.pos() - start == kMaxYearDigits) return err(std::string("input is out of range"));
            year = year * 10 + (s.peek() - '0');
            s.advance();
        }
        if (s.pos() - start < 4) {
            return err(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
        }
        if (neg) year = -year;
    } else {
        unsigned four;
        if (!s.digits(4, four)) return err(std::string("input contains invalid characters"));
        year = four;
    }
    // The reads stop at the first mismatch: "2024-1" ends early, while "2024-1x" has an invalid
    // character.
    if (!s.eat('-') || !s.digits(2, month) || !s.eat('-') || !s.digits(2, day)) {
        return err(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
    }
    if (!s.eat('T') && !s.eat('t') && !s.eat(' ')) {
        return err(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
    }
    if (!s.digits(2, hour) || !s.eat(':') || !s.digits(2, minute) || !s.eat(':') ||
        !s.digits(2, second)) {
        return err(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
    }
    uint32_t nanos = 0;
    if (s.eat('.')) {
        int count = 0;
        uint32_t scale = 100'000'000;
        while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
            // Digits past the ninth are consumed but add nothing. ".5" adds 5 * 100'000'000.
            if (count < 9) {
                nanos += uint32_t(s.peek() - '0') * scale;
                scale /= 10;
            }
            ++count;
            s.advance();
        }
        if (count == 0) return err(std::string("input contains invalid characters"));
    }
    int64_t offset_secs = 0;
    if (s.eat('Z') || s.eat('z')) {
        offset_secs = 0;
    } else if (s.peek() == '+' || s.peek() == '-') {
        bool neg = s.peek() == '-';
        s.advance();
        unsigned oh, om;
        if (!s.digits(2, oh) || !s.eat(':') || !s.digits(2, om)) {
            return err(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
        }
        if (oh > 23 || om > 59) return err(std::string("input is out of range"));
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00
        // is 10:00Z.
        offset_secs = (neg ? -1 : 1) * int64_t(oh * 3600 + om * 60);
    } else {
        return err(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
    }
    if (!s.at_end()) return err(std::string("trailing input"));
    // The month is tested before days_in_month uses it as an index. Second 60 passes at any
    // minute, not just at 23:59.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return err(std::string("input is out of range"));
    }
    if (second == 60) {  // a leap second is kept as second 59 with the extra second in nanos
        second = 59;
        // Second 60.25 becomes 59 with 1'250'000'000 ns. Offsets are whole minutes, so the UTC
        // second is still 59 and the writer shows 60 again.
        nanos += 1'000'000'000;
    }
    // Far-off signed years: the instant must still fit the seconds counter.
    // Computed wide: the first day of the counter's range starts before the counter does.
    const __int128 secs = static_cast<__int128>(days_from_civil(year, month, day)) * kSecondsPerDay +
                          int64_t{hour} * 3600 + minute * 60 + second - offset_secs;
    // Twelve-digit years reach about 3 * 10^19 seconds, beyond int64_t, so the check must come
    // before the narrowing cast.
    if (secs < std::numeric_limits<int64_t>::min() || secs > std::numeric_limits<int64_t>::max()) {
        return err(std::string("input is out of range"));
    }
    return Timestamp{static_cast<int64_t>(secs), nanos};
}

}  // namespace korvel
