/*
 * Renders a value as short, literal-like text for messages. value_literal dispatches on the type
 * held; scalars go to small formatting helpers, while lists and maps go through joined, which
 * calls back into value_literal for each item shown. Long strings and collections are cut with
 * "...", and the item limit applies to each collection separately, so nested ones can still add
 * up.
 */
#include "core/value_literal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "core/civil_time.h"

namespace korvel {
namespace {

// A message quotes a value so the user can find it, not to reproduce it whole.
constexpr size_t kMaxItems = 8;
constexpr size_t kMaxText = 80;

std::string float_literal(double d) {
    // NaN and infinities are handled first: to_chars spells them without a point or exponent, so
    // the suffix step below would turn them into texts like "nan.0".
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double:
    // 2.0 gives "2", which then gains ".0", while 1e30 gives "1e+30" and stays as it is.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, ec == std::errc() ? end : buf);
    // A float stays a float when read back: 2 is an integer, 2.0 is not.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string text_literal(const std::string& s) {
    std::string out = "'";
    size_t shown = 0;
    for (char c : s) {
        // Counts bytes of the source, not the backslashes added, so the output can exceed
        // kMaxText. The test is true only at byte 81, so a text of exactly 80 bytes gets no dots.
        if (shown++ == kMaxText) {
            out += "...";
            break;
        }
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Month and day are padded to two digits; the year is written as it is.
std::string date_text(const civil::Date& d) {
    return std::to_string(d.year) + "-" + two(d.month) + "-" + two(d.day);
}

template <class Items, class Show>
std::string joined(const Items& items, const char* open, const char* close, Show&& show) {
    std::string out = open;
    size_t n = 0;
    for (const auto& item : items) {
        if (n > 0) out += ", ";
        // The separator is already written when the ninth item is met, so the cut reads ", ...";
        // eight items are shown in full.
        if (n++ == kMaxItems) {
            out += "...";
            break;
        }
        out += show(item);
    }
    return out + close;
}

}  // namespace

std::string value_literal(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return float_literal(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return text_literal(x);
            } else if constexpr (std::is_same_v<T, ByteString>) {
                return "<" + std::to_string(x.bytes.size()) + " bytes>";
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                // The float is widened to double before formatting, so 0.1f shows as
                // 0.10000000149011612.
                return joined(x, "[", "]", [](float f) { return float_literal(f); });
            } else if constexpr (std::is_same_v<T, Int8Vector>) {
                // Shows the values the codes stand for: code 3 with scale 0.5 appears as 1.5.
                return joined(x.codes, "[", "]", [&](int8_t c) { return float_literal(c * x.scale); });
            } else if constexpr (std::is_same_v<T, DateDays>) {
                return "date('" + date_text(civil::from_days(x.days)) + "')";
            } else if constexpr (std::is_same_v<T, DateTimeMicros>) {
                const civil::DateTime t = civil::from_micros(x.micros);
                // The fraction is left out when zero, else padded to six digits so its place value
                // is right: 5000 microseconds gives ".005000".
                std::string micro = t.microsecond == 0 ? std::string() : [&] {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
                    return std::string(buf);
                }();
                return "datetime('" + date_text(t.date) + "T" + two(t.hour) + ":" + two(t.minute) + ":" +
                       two(t.second) + micro + "Z')";
            } else if constexpr (std::is_same_v<T, ValueList>) {
                return joined(x, "[", "]", [](const Value& item) { return value_literal(item); });
            } else {
                // Takes the one alternative left, PropertyMap. Keys are written bare, without
                // quotes or escapes: {name: 'x'}.
                return joined(x, "{", "}", [](const auto& entry) {
                    return entry.first + ": " + value_literal(entry.second);
                });
            }
        },
        v.variant());
}

}  // namespace korvel
