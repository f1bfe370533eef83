/*
 * Compares uniqueness constraints by label and properties, builds default names for them and finds
 * them by name with a linear scan.
 */
#include "core/constraint.h"

#include <algorithm>

namespace korvel {

bool Constraint::matches(std::string_view want_label,
                         const std::vector<std::string>& want_properties) const {
    if (label != want_label) return false;
    if (properties.size() != want_properties.size()) return false;
    // Sorting views leaves both property lists in their stored order and copies no text.
    // Duplicates stay in, so {a, a, b} does not match {a, b, b}.
    std::vector<std::string_view> a(properties.begin(), properties.end());
    std::vector<std::string_view> b(want_properties.begin(), want_properties.end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

std::string Constraint::default_name(std::string_view label, const std::vector<std::string>& properties) {
    std::string name = "uniq_";
    name += label;
    // Properties are joined in the order given, unlike in matches().
    for (const std::string& p : properties) {
        name += '_';
        name += p;
    }
    return name;
}

namespace schema {
const Constraint* find_by_name(const std::vector<Constraint>& constraints, std::string_view name) {
    for (const Constraint& c : constraints) {
        if (c.name == name) return &c;
    }
    return nullptr;
}
}  // namespace schema

}  // namespace korvel
