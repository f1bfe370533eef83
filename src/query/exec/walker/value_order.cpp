/*
 * Places two query values by the rank of their kinds first and, within one rank, by a rule for
 * that kind or as a tie. Integers and floats share a rank and are compared without rounding the
 * integer. The switch on a's kind runs only after the ranks have matched, which is what makes the
 * typed reads of b valid there.
 */
#include "query/exec/walker/value_order.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace korvel::walker {

namespace {

using Kind = RuntimeValue::Kind;

int rank(Kind k) {
    switch (k) {
        case Kind::Map: return 0;
        case Kind::Node: return 1;
        case Kind::Rel: return 2;
        case Kind::List: return 3;
        case Kind::Path: return 4;
        case Kind::DateTime: return 5;
        case Kind::Date: return 6;
        case Kind::String: return 7;
        case Kind::Bool: return 8;
        case Kind::Integer:
        case Kind::Float: return 9;
        case Kind::Bytes: return 10;
        case Kind::Vector:
        case Kind::Vector8: return 11;
        case Kind::Null: return 12;
    }
    return 12;
}

// Needs only operator<; two values of which neither is less count as equivalent.
template <class T>
std::weak_ordering order_of(const T& a, const T& b) {
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// Exact: converting the integer to a double would make 2^53 + 1 tie with the float 2^53 while
// being greater than the integer 2^53.
std::weak_ordering compare_int_double(int64_t i, double d) {
    // NaN must go first: it fails both range tests below and would reach the integer cast, which
    // is undefined for it.
    if (std::isnan(d)) return std::weak_ordering::less;
    // 2^63 is one above the largest int64_t, so equality already means less; -2^63 is itself an
    // int64_t, so the lower test is strict. Together they keep the cast in range.
    if (d >= 9223372036854775808.0) return std::weak_ordering::less;
    if (d < -9223372036854775808.0) return std::weak_ordering::greater;
    const double whole = std::trunc(d);
    const auto w = static_cast<int64_t>(whole);
    if (i != w) return order_of(i, w);
    // The whole parts are equal here, so the fraction decides: 2 against 2.5 leaves 0.5 and is
    // less, -2 against -2.5 leaves -0.5 and is greater.
    const double fraction = d - whole;
    if (fraction > 0) return std::weak_ordering::less;
    if (fraction < 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::weak_ordering compare_doubles(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return order_of(na, nb);  // NaN last; NaNs tie
    return order_of(a, b);                  // 0.0 and -0.0 tie
}

std::weak_ordering compare_numbers(const RuntimeValue& a, const RuntimeValue& b) {
    const int64_t* ia = a.get_if<int64_t>();
    const int64_t* ib = b.get_if<int64_t>();
    if (ia && ib) return order_of(*ia, *ib);
    if (ia) return compare_int_double(*ia, *b.get_if<double>());
    // The helper takes the integer first, so its result is mirrored.
    if (ib) return 0 <=> compare_int_double(*ib, *a.get_if<double>());
    return compare_doubles(*a.get_if<double>(), *b.get_if<double>());
}

}  // namespace

std::weak_ordering compare_values(const RuntimeValue& a, const RuntimeValue& b) {
    const int ra = rank(a.kind()), rb = rank(b.kind());
    if (ra != rb) return order_of(ra, rb);
    switch (a.kind()) {
        case Kind::Integer:
        case Kind::Float: return compare_numbers(a, b);
        case Kind::Bool: return order_of(*a.get_if<bool>(), *b.get_if<bool>());
        case Kind::String: return order_of(*a.get_if<std::string>(), *b.get_if<std::string>());
        case Kind::Date: return order_of(a.get_if<DateDays>()->days, b.get_if<DateDays>()->days);
        case Kind::DateTime:
            return order_of(a.get_if<DateTimeMicros>()->micros, b.get_if<DateTimeMicros>()->micros);
        default: return std::weak_ordering::equivalent;
    }
}

}  // namespace korvel::walker
