// PropertyPredicate: one property filter term of a node scan, as the planner pushes it down and
// node-table scans and multi-way joins evaluate it on stored values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/stat_scalar.h"
#include "core/value.h"

namespace korvel {

enum class Ordering { Less, Equal, Greater, Incomparable };

struct PropertyPredicate {
    enum class Op : uint8_t { Eq = 0, Lt = 1, Le = 2, Gt = 3, Ge = 4, IsNull = 5, IsNotNull = 6, In = 7 };

    std::string property;
    Op op = Op::IsNotNull;
    std::optional<StatScalar> operand;  // Eq, Lt, Le, Gt, Ge
    std::vector<StatScalar> list;       // In

    static PropertyPredicate compare(std::string property, Op op, StatScalar v) {
        return {std::move(property), op, std::move(v), {}};
    }
    static PropertyPredicate is_null(std::string property) { return {std::move(property), Op::IsNull, {}, {}}; }
    static PropertyPredicate is_not_null(std::string property) {
        return {std::move(property), Op::IsNotNull, {}, {}};
    }
    static PropertyPredicate in(std::string property, std::vector<StatScalar> values) {
        return {std::move(property), Op::In, {}, std::move(values)};
    }

    // Whether a row whose property holds `value` (none: absent) satisfies the term.
    bool matches(const Value* value) const;

    // The same for a value only known by whether it is `present` and by `order(operand)`, its
    // ordering against an operand: one rule for stored values and decoded cells alike.
    template <class Order>
    bool holds(bool present, Order&& order) const {
        switch (op) {
            case Op::IsNull: return !present;
            case Op::IsNotNull: return present;
            case Op::In:
                if (!present) return false;
                for (const StatScalar& v : list)
                    if (order(v) == Ordering::Equal) return true;
                return false;
            default: break;
        }
        if (!present || !operand) return false;
        const Ordering o = order(*operand);
        switch (op) {
            case Op::Eq: return o == Ordering::Equal;
            case Op::Lt: return o == Ordering::Less;
            case Op::Le: return o == Ordering::Less || o == Ordering::Equal;
            case Op::Gt: return o == Ordering::Greater;
            case Op::Ge: return o == Ordering::Greater || o == Ordering::Equal;
            default: return false;
        }
    }

    // Field by field, operands by StatScalar equality.
    friend bool operator==(const PropertyPredicate& a, const PropertyPredicate& b);
};

namespace predicates {
// A stored value against an operand, giving the answer the query's comparison operators give:
// Bool with Bool; I64 with the integer kinds; I64 and F64 with the float kinds and F64 with
// Int32 / Int64 by value (the integer as a double); Str with the texts; Bytes with Binary. A
// NaN on either side and every other pairing is Incomparable.
Ordering compare_value(const Value& stored, const StatScalar& operand);
// Every term holds. An empty map matches exactly when every term is IsNull.
bool row_matches(const PropertyMap& properties, const std::vector<PropertyPredicate>& predicates);
}  // namespace predicates

}  // namespace korvel
