// PropertyPredicate: one filter term on a property, evaluated against stored values (row
// filtering) and against column-chunk statistics (row-group pruning).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "storage/manifest/stat_scalar.h"

namespace korvel {

enum class Ordering { Less, Equal, Greater, Incomparable };

// The statistics of one property column chunk as pruning sees them.
struct ChunkStats {
    std::string column;  // the property name the chunk belongs to
    std::optional<StatScalar> min;
    std::optional<StatScalar> max;
    uint64_t null_count = 0;  // 0 when the file does not record it
};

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
    // False only when no row of the chunk can satisfy the term.
    bool may_match_chunk(const ChunkStats& stats) const;
};

namespace nodes {
// Different kinds are incomparable; floats with a NaN on either side compare Equal; texts and
// bytes bytewise, a proper prefix first.
Ordering compare_stat_scalar(const StatScalar& a, const StatScalar& b);
// Smallest and largest element of a non-empty list; none when two elements are incomparable.
std::optional<std::pair<StatScalar, StatScalar>> scalar_list_bounds(const std::vector<StatScalar>& list);
}  // namespace nodes

namespace predicates {
// A stored value against an operand: I64 against the integer kinds, F64 against the float
// kinds, Str against the texts, Bytes against Binary, Bool against Bool; all else Incomparable.
Ordering compare_value(const Value& stored, const StatScalar& operand);
// Every term holds. An empty map matches exactly when every term is IsNull.
bool row_matches(const PropertyMap& properties, const std::vector<PropertyPredicate>& predicates);
// Every name of `names` is in `sorted` (ascending byte order).
bool all_filter_properties_present(const std::vector<std::string>& names,
                                   const std::vector<std::string>& sorted);
}  // namespace predicates

}  // namespace korvel
