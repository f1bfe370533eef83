/*
 * Turns scalar query values into text by appending to a string the caller supplies.
 * append_value_text chooses the form by kind, and value_to_string wraps it with a fresh string.
 * Dates and datetimes first become calendar dates so that their year can be checked, and a year
 * out of range is reported before anything is appended. Callers can therefore go on using their
 * buffer after a failure.
 */
#include "query/exec/expr/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/civil_time.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace korvel::expr {
namespace {

// Dates beyond these years have no text form (the calendar library's range).
constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

bool append_date(std::string& out, int64_t days) {
    civil::Date d = civil::from_days(days);
    if (d.year < kMinYear || d.year > kMaxYear) return false;
    char buf[32];
    int n;
    if (d.year >= 0 && d.year <= 9999) {
        // Years 0 to 9999 are padded to four digits without a sign. Others carry one, so year
        // 12345 starts "+12345-" and year -5 starts "-0005-".
        n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year),
                          d.month, d.day);
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%04lld-%02d-%02d", d.year < 0 ? '-' : '+',
                          static_cast<long long>(d.year < 0 ? -d.year : d.year), d.month, d.day);
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
}

bool append_date_time(std::string& out, int64_t micros) {
    civil::DateTime t = civil::from_micros(micros);
    if (t.date.year < kMinYear || t.date.year > kMaxYear) return false;
    int64_t secs = micros / 1'000'000;
    int64_t rest = micros % 1'000'000;
    // Division rounds toward zero, but the fraction must not be negative because it is stored
    // unsigned. For micros = -1 this turns 0 seconds and -1 into -1 seconds and 999999.
    if (rest < 0) {
        rest += 1'000'000;
        --secs;
    }
    out += Timestamp{secs, static_cast<uint32_t>(rest * 1000)}.to_rfc3339();
    return true;
}

}  // namespace

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    ShortestDecimal dec = shortest_decimal(d);
    // Uses signbit because -0.0 < 0 is false and the minus would be lost.
    std::string out = std::signbit(d) ? "-" : "";
    append_plain_decimal(out, dec);
    // The plain form always carries a fraction; a whole number is shown without one.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out;
}

bool append_value_text(std::string& out, const RuntimeValue& v) {
    switch (v.kind()) {
        case RuntimeValue::Kind::Bool: out += *v.get_if<bool>() ? "true" : "false"; return true;
        case RuntimeValue::Kind::Integer: {
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room and its error code needs no check.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, *v.get_if<int64_t>());
            out.append(buf, r.ptr);
            return true;
        }
        case RuntimeValue::Kind::Float: out += float_text(*v.get_if<double>()); return true;
        case RuntimeValue::Kind::String: out += *v.get_if<std::string>(); return true;
        case RuntimeValue::Kind::Date: return append_date(out, v.get_if<DateDays>()->days);
        case RuntimeValue::Kind::DateTime:
            return append_date_time(out, v.get_if<DateTimeMicros>()->micros);
        default: return false;
    }
}

std::optional<std::string> value_to_string(const RuntimeValue& v) {
    std::string out;
    if (!append_value_text(out, v)) return std::nullopt;
    return out;
}

}  // namespace korvel::expr
