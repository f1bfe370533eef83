// Uniqueness constraints of the schema catalog and the lookups over them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class ConstraintKind { Unique };

// A named uniqueness rule on properties of a label. Identified by its name; two constraints
// are the same rule when label and property multiset agree.
struct Constraint {
    std::string name;
    std::string label;
    std::vector<std::string> properties;
    ConstraintKind kind = ConstraintKind::Unique;

    // True when this constraint is on `label` with the same properties in any order (a
    // property named twice counts twice).
    bool matches(std::string_view label, const std::vector<std::string>& properties) const;

    // The name of the rule a unique property gets when no explicit constraint covers it:
    // "uniq", the label and each property, joined by "_" (uniq_Person_email).
    static std::string default_name(std::string_view label, const std::vector<std::string>& properties);

    friend bool operator==(const Constraint&, const Constraint&) = default;
};

namespace schema {
// The first constraint (in stored order) whose name is byte-equal to `name`, or nullptr.
// The pointer is into `constraints` and lives as long as the vector is unchanged.
const Constraint* find_by_name(const std::vector<Constraint>& constraints, std::string_view name);
}  // namespace schema

}  // namespace korvel
