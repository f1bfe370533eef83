// Property lookups by a query value of any kind. A string goes through the string lookups and
// their indexes; any other kind is matched over the label's nodes under query equality.
#include "core/profile.h"
#include "storage/read/snapshot.h"

namespace korvel {
namespace {

bool holds_value(const NodeRecord& n, std::string_view property, const RuntimeValue& value) {
    auto p = n.properties.find(property);
    // Cypher's =: an integer equals a float of the same double value, lists and maps compare
    // structurally, and null and vectors equal nothing.
    return p != n.properties.end() && runtime_values_equal(RuntimeValue::from_value(p->second), value);
}

// Kinds no stored property can equal.
bool never_stored_equal(const RuntimeValue& v) {
    using K = RuntimeValue::Kind;
    switch (v.kind()) {
        case K::Null:
        case K::Node:
        case K::Rel:
        case K::Path:
        case K::Vector:
        case K::Vector8:
            return true;
        default:
            return false;
    }
}

}  // namespace

StorageResult<std::vector<NodeRecord>> PropertyReads::lookup_nodes_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          const RuntimeValue& value) const {
    if (const std::string* text = value.get_if<std::string>()) return lookup_nodes_by_property(label, property, *text);
    if (never_stored_equal(value)) return std::vector<NodeRecord>();
    ProfileGuard profiled("Snapshot::lookup_nodes_by_property.any_kind");
    std::vector<NodeRecord> out;
    // The empty label stands for every label.
    const std::optional<std::string> scope = label.empty() ? std::nullopt : std::optional<std::string>(label);
    for (auto& n : KORVEL_TRY(self().scan_nodes(std::nullopt, scope, {}))) {
        if (holds_value(n, property, value)) out.push_back(std::move(n));
    }
    return out;
}

StorageResult<std::optional<NodeRecord>> PropertyReads::lookup_node_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          const RuntimeValue& value) const {
    if (const std::string* text = value.get_if<std::string>()) return lookup_node_by_property(label, property, *text);
    std::optional<NodeRecord> best;
    // The rule of the string lookups: the greatest LSN wins, then the smallest id.
    for (auto& n : KORVEL_TRY(lookup_nodes_by_property(label, property, value))) {
        if (!best || n.lsn > best->lsn || (n.lsn == best->lsn && n.id < best->id)) best = std::move(n);
    }
    return best;
}

}  // namespace korvel
