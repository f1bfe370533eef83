/*
 * Decides whether stored properties satisfy pushed-down predicates. row_matches looks up each
 * predicate's property and passes the value, or nullptr when absent, to matches, which hands holds
 * a callback into compare_value. That function orders a stored value against an operand by their
 * kinds, and pairs it has no rule for come out Incomparable.
 */
#include "core/property_predicate.h"

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

using SK = StatScalar::Kind;

template <class T>
Ordering order_of(T a, T b) {
    return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

// Filters compare NaN with nothing, so a pushed-down term must not match it either.
Ordering order_floats(double a, double b) {
    // Without this test a NaN would come out of order_of as Equal, because both of its less-than
    // tests are false.
    if (std::isnan(a) || std::isnan(b)) return Ordering::Incomparable;
    return order_of(a, b);
}

Ordering order_bytes(std::string_view a, std::string_view b) {
    // Only the sign of c has meaning; a proper prefix sorts first, so "ab" is Less than "abc".
    int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

bool is_integer_kind(SK k) {
    return k == SK::Int32 || k == SK::Date32 || k == SK::Int64 || k == SK::TimestampMicrosUtc;
}

}  // namespace

namespace predicates {

Ordering compare_value(const Value& stored, const StatScalar& v) {
    switch (stored.kind()) {
        case Value::Kind::Bool:
            if (v.kind == SK::Bool) return order_of(*stored.get_if<bool>(), v.b);
            break;
        case Value::Kind::I64: {
            int64_t x = *stored.get_if<int64_t>();
            // Date and timestamp operands compare by their raw integer, with no unit conversion.
            if (is_integer_kind(v.kind)) return order_of(x, v.i);
            // 1 = 1.0 holds in a filter, so an integer meets a float operand by value.
            if (v.kind == SK::Float32) return order_floats(static_cast<double>(x), double(v.f32()));
            if (v.kind == SK::Float64) return order_floats(static_cast<double>(x), v.f);
            break;
        }
        case Value::Kind::F64: {
            double x = *stored.get_if<double>();
            if (v.kind == SK::Float32) return order_floats(x, double(v.f32()));
            if (v.kind == SK::Float64) return order_floats(x, v.f);
            // Date32 and TimestampMicrosUtc are left out, so a stored float is Incomparable with
            // them, while a stored integer is not.
            if (v.kind == SK::Int32 || v.kind == SK::Int64) return order_floats(x, static_cast<double>(v.i));
            break;
        }
        case Value::Kind::Str:
            if (v.kind == SK::Utf8 || v.kind == SK::LargeUtf8) return order_bytes(*stored.get_if<std::string>(), v.bytes);
            break;
        case Value::Kind::Bytes:
            if (v.kind == SK::Binary) return order_bytes(stored.get_if<ByteString>()->bytes, v.bytes);
            break;
        default: break;
    }
    return Ordering::Incomparable;
}

bool row_matches(const PropertyMap& properties, const std::vector<PropertyPredicate>& predicates) {
    // With nothing stored every lookup would miss, so the predicates are judged by their op alone;
    // an empty predicate list matches.
    if (properties.empty())
        return std::all_of(predicates.begin(), predicates.end(),
                           [](const PropertyPredicate& p) { return p.op == PropertyPredicate::Op::IsNull; });
    for (const PropertyPredicate& p : predicates) {
        auto it = properties.find(p.property);
        if (!p.matches(it == properties.end() ? nullptr : &it->second)) return false;
    }
    return true;
}

}  // namespace predicates

bool PropertyPredicate::matches(const Value* value) const {
    // A missing value and a stored null look the same to holds. The callback dereferences value,
    // so holds may call it only when the first argument is true.
    return holds(value && !value->is_null(),
                 [&](const StatScalar& operand) { return predicates::compare_value(*value, operand); });
}

bool operator==(const PropertyPredicate& a, const PropertyPredicate& b) {
    return a.property == b.property && a.op == b.op && a.operand == b.operand && a.list == b.list;
}

}  // namespace korvel
