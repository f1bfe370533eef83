/*
 * Decides equality by a chain of tests whose order matters: two Integers first, then anything
 * involving a number, then differing kinds, and last the payload of the shared kind. The switch
 * dereferences payloads without a null test, which holds only because the kinds were found equal
 * before it. Lists and maps call the comparison again for their elements, so the recursion goes as
 * deep as the values nest.
 */
#include "query/exec/walker/pattern_equality.h"

namespace korvel::walker {

namespace {

// The double of an Integer or a Float, for the one comparison across kinds.
const double* as_number(const RuntimeValue& v, double& slot) {
    // The result points into `v` for a Float and at `slot` for an Integer, so both must outlive
    // its use. Null means the value is not a number.
    if (const double* d = v.get_if<double>()) return d;
    if (const int64_t* i = v.get_if<int64_t>()) {
        slot = static_cast<double>(*i);
        return &slot;
    }
    return nullptr;
}

}  // namespace

bool pattern_values_equal(const RuntimeValue& pattern, const RuntimeValue& stored) {
    double a_slot = 0, b_slot = 0;
    // Two Integers compare exactly, because large ones can share a double: 9007199254740993 and
    // 9007199254740992 both convert to 9007199254740992.0 and would pass as equal.
    if (pattern.kind() == RuntimeValue::Kind::Integer && stored.kind() == RuntimeValue::Kind::Integer)
        return *pattern.get_if<int64_t>() == *stored.get_if<int64_t>();
    const double* a = as_number(pattern, a_slot);
    const double* b = as_number(stored, b_slot);
    // A number against a non-number ends here as unequal, so no number reaches the switch.
    if (a || b) return a && b && *a == *b;
    if (pattern.kind() != stored.kind()) return false;
    switch (pattern.kind()) {
        case RuntimeValue::Kind::List: {
            const RuntimeList& p = *pattern.get_if<RuntimeList>();
            const RuntimeList& s = *stored.get_if<RuntimeList>();
            // Tested first so that `s[i]` stays in range below.
            if (p.size() != s.size()) return false;
            for (size_t i = 0; i < p.size(); ++i) {
                if (!pattern_values_equal(p[i], s[i])) return false;
            }
            return true;
        }
        case RuntimeValue::Kind::Map: {
            const RuntimeMap& p = *pattern.get_if<RuntimeMap>();
            const RuntimeMap& s = *stored.get_if<RuntimeMap>();
            if (p.size() != s.size()) return false;
            // One direction is enough: with equal sizes and unique keys, finding every key of `p`
            // in `s` leaves no extra key in `s`.
            for (const auto& [key, value] : p) {
                auto it = s.find(key);
                if (it == s.end() || !pattern_values_equal(value, it->second)) return false;
            }
            return true;
        }
        case RuntimeValue::Kind::Node:
            return pattern.get_if<NodeValue>()->id == stored.get_if<NodeValue>()->id;
        case RuntimeValue::Kind::Rel: {
            const RelValue& p = *pattern.get_if<RelValue>();
            const RelValue& s = *stored.get_if<RelValue>();
            return p.edge_type == s.edge_type && p.src == s.src && p.dst == s.dst;
        }
        case RuntimeValue::Kind::Vector: {
            const auto& p = *pattern.get_if<std::vector<float>>();
            const auto& s = *stored.get_if<std::vector<float>>();
            if (p.size() != s.size()) return false;
            for (size_t i = 0; i < p.size(); ++i) {
                // A NaN element makes a vector unequal even to itself, while 0.0 and -0.0 match.
                if (!(p[i] == s[i])) return false;
            }
            return true;
        }
        case RuntimeValue::Kind::Path:
            return false;
        default:
            // Null, Boolean, String, Bytes, Date, DateTime and int8 vectors: identical payloads.
            return pattern == stored;
    }
}

}  // namespace korvel::walker
