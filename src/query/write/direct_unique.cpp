#include "query/write/direct_unique.h"

#include <algorithm>

#include "core/value_literal.h"

namespace korvel::writer {

namespace {

using Pairs = std::vector<std::pair<std::string, Value>>;

// Another node holding the pairs, among committed and staged nodes: the unique index when the
// values form a key, else a scan of the label with value equality.
StorageResult<bool> held_by_another(WriterSession& session, const std::string& label,
                                    const Pairs& pairs, const NodeId& id) {
    auto check = KORVEL_TRY(session.reserve_unique_keys(label, pairs, id));
    if (check.kind != UniqueCheck::Kind::NoKey) return check.kind == UniqueCheck::Kind::Taken;
    auto nodes = KORVEL_TRY(session.snapshot_with_pending().scan_label(label));
    return std::any_of(nodes.begin(), nodes.end(), [&](const NodeRecord& n) {
        if (n.id == id) return false;
        return std::all_of(pairs.begin(), pairs.end(), [&](const auto& p) {
            auto v = n.properties.find(p.first);
            return v != n.properties.end() && v->second == p.second;
        });
    });
}

}  // namespace

StorageResult<std::optional<UniqueViolation>> enforce_unique_constraints(
    WriterSession& session, const std::vector<std::string>& labels, const NodeId& id,
    const PropertyMap& properties) {
    using Verdict = std::optional<UniqueViolation>;
    const Schema& schema = session.manifest_state().manifest.schema;
    // Single-property constraints: labels in the given order, properties in declaration order.
    for (const auto& label : labels) {
        auto def = schema.labels.find(label);
        if (def == schema.labels.end()) continue;
        for (const auto& prop : def->second.properties) {
            if (!prop.unique) continue;
            auto value = properties.find(prop.name);
            // A null holds no value, so it cannot clash (as composite keys skip nulls too).
            if (value == properties.end() || value->second.is_null()) continue;
            if (KORVEL_TRY(held_by_another(session, label, {{prop.name, value->second}}, id))) {
                return Verdict(UniqueViolation{label + "." + prop.name + " = " +
                                               value_literal(value->second) +
                                               " already exists (unique constraint)"});
            }
        }
    }
    // Composite constraints in schema order; an incomplete key is never checked.
    for (const auto& c : schema.constraints) {
        if (c.properties.size() < 2) continue;
        if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) continue;
        Pairs pairs;
        for (const auto& name : c.properties) {
            auto value = properties.find(name);
            if (value == properties.end() || value->second.is_null()) break;
            pairs.emplace_back(name, value->second);
        }
        if (pairs.size() != c.properties.size()) continue;
        if (KORVEL_TRY(held_by_another(session, c.label, pairs, id))) {
            std::string text = "(";
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (i > 0) text += ", ";
                text += pairs[i].first + " = " + value_literal(pairs[i].second);
            }
            return Verdict(UniqueViolation{text + ") already exists (composite unique constraint on " +
                                           c.label + ")"});
        }
    }
    return Verdict();
}

}  // namespace korvel::writer
