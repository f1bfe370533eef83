/*
 * Decides from a chunk's minimum, maximum and null count whether a filter term lets the chunk be
 * skipped. Scalars are put in order by one comparison function, and each operator turns its answer
 * into keep (true) or skip (false). A missing operand, a missing bound that the operator needs, or
 * two values of different kinds lead to keep, because skipping needs proof. Keeping a chunk
 * promises nothing about its rows.
 */
#include "storage/sst/predicates/property_predicate.h"

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

using SK = StatScalar::Kind;

template <class T>
Ordering order_of(T a, T b) {
    return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

// NaN is Equal to every number, so Equal is not transitive here: 1 equals NaN and NaN equals 2.
// -0.0 and 0.0 are Equal too.
Ordering order_floats(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return Ordering::Equal;
    return order_of(a, b);
}

Ordering order_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

bool is_less(Ordering o) { return o == Ordering::Less; }
bool is_greater(Ordering o) { return o == Ordering::Greater; }

}  // namespace

namespace nodes {

Ordering compare_stat_scalar(const StatScalar& a, const StatScalar& b) {
    // Checked before any field is read, as the kind tells which field holds the value. An Int32 7
    // and an Int64 7 are therefore Incomparable, though both sit in `i`.
    if (a.kind != b.kind) return Ordering::Incomparable;
    switch (a.kind) {
        case SK::Bool: return order_of(a.b, b.b);
        case SK::Int32:
        case SK::Int64:
        case SK::Date32:
        case SK::TimestampMicrosUtc: return order_of(a.i, b.i);
        case SK::Float32:
        case SK::Float64: return order_floats(a.f, b.f);
        case SK::Utf8:
        case SK::LargeUtf8:
        case SK::Binary: return order_bytes(a.bytes, b.bytes);
        case SK::FloatVector:
        case SK::Int8Vector:
        case SK::Json: break;  // no statistic holds these kinds
    }
    return Ordering::Incomparable;
}

// Tracks both ends in one pass through pointers into `list` and copies the two scalars only at the
// end: {4, 9, 2} gives (2, 9). A single element is returned as both bounds without any comparison.
std::optional<std::pair<StatScalar, StatScalar>> scalar_list_bounds(const std::vector<StatScalar>& list) {
    if (list.empty()) return std::nullopt;
    const StatScalar* lo = &list[0];
    const StatScalar* hi = &list[0];
    for (size_t i = 1; i < list.size(); ++i) {
        Ordering to_lo = compare_stat_scalar(list[i], *lo);
        Ordering to_hi = compare_stat_scalar(list[i], *hi);
        if (to_lo == Ordering::Incomparable || to_hi == Ordering::Incomparable) return std::nullopt;
        if (to_lo == Ordering::Less) lo = &list[i];
        if (to_hi == Ordering::Greater) hi = &list[i];
    }
    return std::make_pair(*lo, *hi);
}

}  // namespace nodes

namespace {

// The Ge and Le rules of chunk pruning, shared by In.
bool chunk_may_be_ge(const ChunkStats& s, const StatScalar& v) {
    // Only a proven Less rules the chunk out; Incomparable passes.
    return !s.max || !is_less(nodes::compare_stat_scalar(*s.max, v));
}
bool chunk_may_be_le(const ChunkStats& s, const StatScalar& v) {
    return !s.min || !is_greater(nodes::compare_stat_scalar(*s.min, v));
}

}  // namespace

namespace predicates {

bool may_match_chunk(const PropertyPredicate& p, const ChunkStats& s) {
    // Statistics of another column say nothing about this term.
    if (p.property != s.column) return true;
    const auto& operand = p.operand;
    const auto& list = p.list;
    using Op = PropertyPredicate::Op;
    using nodes::compare_stat_scalar;
    switch (p.op) {
        case Op::Eq: {
            if (!operand || !s.min || !s.max) return true;
            // Keeps the chunk when min <= operand <= max. For a chunk of 10 to 20, operand 25
            // passes the first test but is above max, so the chunk is skipped.
            Ordering lo = compare_stat_scalar(*s.min, *operand);
            if (lo == Ordering::Incomparable) return true;
            return !is_greater(lo) && !is_greater(compare_stat_scalar(*operand, *s.max));
        }
        case Op::Lt: {
            if (!operand || !s.min) return true;
            // Min alone decides, as it is the value most likely to be below the operand. The bound
            // is strict: with min 5 and operand 5 nothing can be less, so the chunk is skipped. Gt
            // mirrors this with max.
            Ordering o = compare_stat_scalar(*s.min, *operand);
            return o == Ordering::Less || o == Ordering::Incomparable;
        }
        case Op::Le: return !operand || chunk_may_be_le(s, *operand);
        case Op::Gt: {
            if (!operand || !s.max) return true;
            Ordering o = compare_stat_scalar(*s.max, *operand);
            return o == Ordering::Greater || o == Ordering::Incomparable;
        }
        case Op::Ge: return !operand || chunk_may_be_ge(s, *operand);
        case Op::IsNull: return s.null_count > 0 || (!s.min && !s.max);
        case Op::IsNotNull: return true;
        case Op::In: {
            // No value is in an empty list, so no row can match.
            if (list.empty()) return false;
            auto bounds = nodes::scalar_list_bounds(list);
            if (!bounds) return true;
            // Tests the list's whole span, not its elements: {3, 9} keeps a chunk of 5 to 7, since
            // 7 >= 3 and 5 <= 9, though neither element lies inside it.
            return chunk_may_be_ge(s, bounds->first) && chunk_may_be_le(s, bounds->second);
        }
    }
    return true;
}

bool all_filter_properties_present(const std::vector<std::string>& names,
                                   const std::vector<std::string>& sorted) {
    // The binary search needs `sorted` in ascending order; `names` may come in any order, and an
    // empty one gives true.
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        return std::binary_search(sorted.begin(), sorted.end(), n);
    });
}

}  // namespace predicates
}  // namespace korvel
