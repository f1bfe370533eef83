// date(), datetime() / localdatetime() and timestamp(): the clock and the parsing of date texts.
#include <optional>

#include "core/civil_time.h"
#include "core/timestamp.h"
#include "query/exec/expr/function_impl.h"

namespace korvel::expr::fn {
namespace {

using cypher::Span;
using K = RuntimeValue::Kind;

constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Microseconds since the epoch by the wall clock; a clock before 1970 reads as 0.
int64_t now_micros() {
    Timestamp t = Timestamp::now();
    if (t.seconds < 0) return 0;
    return t.seconds * 1'000'000 + t.nanos / 1000;
}

bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool days_in_month_ok(int64_t y, int64_t m, int64_t d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= (m == 2 && leap ? 29 : kDays[m - 1]);
}

// "YYYY-MM-DD" at the start of `s`: the day count, the date existing in the calendar.
std::optional<int64_t> parse_date_prefix(std::string_view s) {
    int64_t y, m, d;
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, m) ||
        s[7] != '-' || !digits(s, 8, 2, d) || !days_in_month_ok(y, m, d)) {
        return std::nullopt;
    }
    return civil::to_days(y, static_cast<int>(m), static_cast<int>(d));
}

// "HH:MM:SS" (no fraction, no offset) after the date and separator.
std::optional<int64_t> parse_time(std::string_view s) {
    int64_t h, mi, sec;
    if (s.size() != 8 || !digits(s, 0, 2, h) || s[2] != ':' || !digits(s, 3, 2, mi) ||
        s[5] != ':' || !digits(s, 6, 2, sec) || h > 23 || mi > 59 || sec > 59) {
        return std::nullopt;
    }
    return (h * 3600 + mi * 60 + sec) * 1'000'000;
}

std::optional<int64_t> parse_datetime(std::string_view s) {
    // RFC 3339 with an offset; its year is exactly four digits.
    if (!s.empty() && s[0] != '+' && s[0] != '-') {
        if (auto t = Timestamp::parse_rfc3339(s); t.ok()) {
            // Fraction digits below the microsecond are dropped; a leap second's extra
            // second (nanos past 10^9) carries into the next one.
            return t->seconds * 1'000'000 + static_cast<int64_t>(t->nanos / 1000);
        }
    }
    auto days = parse_date_prefix(s);
    if (!days) return std::nullopt;
    if (s.size() == 10) return *days * kMicrosPerDay;
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    auto time = parse_time(s.substr(11));
    if (!time) return std::nullopt;
    return *days * kMicrosPerDay + *time;
}

}  // namespace

EvalResult<RuntimeValue> date(const Args& args, Span span) {
    if (args.empty()) {
        int64_t micros = now_micros();
        return RuntimeValue::date(static_cast<int32_t>(micros / kMicrosPerDay));
    }
    if (args.size() == 1) {
        const RuntimeValue& a = args[0];
        if (a.is_null()) return RuntimeValue::null();
        if (a.kind() == K::Date) return a;
        if (const std::string* s = a.get_if<std::string>()) {
            auto days = s->size() == 10 ? parse_date_prefix(*s) : std::nullopt;
            if (!days) return eval_error("date(): could not parse `" + *s + "` as YYYY-MM-DD", span);
            return RuntimeValue::date(static_cast<int32_t>(*days));
        }
    }
    return eval_error("date() takes no arguments or a single YYYY-MM-DD string", span);
}

EvalResult<RuntimeValue> datetime(std::string_view name, const Args& args, Span span) {
    if (args.empty()) return RuntimeValue::date_time(now_micros());
    if (args.size() == 1) {
        const RuntimeValue& a = args[0];
        if (a.is_null()) return RuntimeValue::null();
        if (a.kind() == K::DateTime) return a;
        if (const std::string* s = a.get_if<std::string>()) {
            auto micros = parse_datetime(*s);
            if (!micros) {
                return eval_error(
                    "datetime(): could not parse `" + *s + "` as an ISO-8601 datetime", span);
            }
            return RuntimeValue::date_time(*micros);
        }
    }
    return eval_error(std::string(name) + "() takes no arguments or a single ISO-8601 string",
                      span);
}

EvalResult<RuntimeValue> timestamp(const Args& args, Span span) {
    if (!args.empty()) return eval_error("timestamp() takes no arguments", span);
    return RuntimeValue::integer(now_micros() / 1000);
}

}  // namespace korvel::expr::fn
