// The schema's node constraints, checked before a node write is staged: single and composite
// uniqueness (against committed nodes and the open batch), NOT NULL, and the shape of values
// under a vector index. Relationships carry no constraint.
#include <algorithm>
#include <cmath>

#include "core/value_literal.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

const Schema& schema_of(const WriterSession& s) { return s.manifest_state().manifest.schema; }

// Null means the schema defines nothing for the label; callers skip such a label, since no
// property rule can apply to it.
const LabelDef* label_def(const WriterSession& s, const std::string& label) {
    const auto& labels = schema_of(s).labels;
    auto it = labels.find(label);
    return it == labels.end() ? nullptr : &it->second;
}

bool among(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A node of the label, other than `excluded`, holding every pair: the unique index when the
// values form a key, else a scan of the label (committed and staged) with value equality.
ExecResult<std::optional<NodeId>> holder_of(WriterSession& session, const std::string& label,
                                            const KeyPairs& pairs,
                                            const std::optional<NodeId>& excluded) {
    // Kind decides the path: Taken and Free answer at once, and any other kind falls through to
    // the scan. `pairs` must not be empty, because the scan's all_of would then accept the first
    // node it meets.
    auto check = session.reserve_unique_keys(label, pairs, excluded);
    if (!check) return err(storage(std::move(check).error()));
    if (check->kind == UniqueCheck::Kind::Taken) return std::optional<NodeId>(check->holder);
    if (check->kind == UniqueCheck::Kind::Free) return std::optional<NodeId>();
    // The pending view is needed here, or a clash with a node staged earlier in the open batch
    // would go unseen.
    auto nodes = session.snapshot_with_pending().scan_label(label);
    if (!nodes) return err(storage(std::move(nodes).error()));
    for (const auto& n : *nodes) {
        // Without this skip, a node written again with the value it already holds would clash with
        // itself.
        if (excluded && n.id == *excluded) continue;
        bool all = std::all_of(pairs.begin(), pairs.end(), [&](const auto& p) {
            auto v = n.properties.find(p.first);
            return v != n.properties.end() && v->second == p.second;
        });
        if (all) return std::optional<NodeId>(n.id);
    }
    return std::optional<NodeId>();
}

}  // namespace

// Passes the property as a one-pair key, so single and composite uniqueness share holder_of. Null
// is not filtered here; check_unique_on_set does that before it calls.
ExecResult<std::optional<NodeId>> find_unique_holder(WriterSession& session,
                                                     const std::string& label,
                                                     const std::string& property,
                                                     const Value& value,
                                                     const std::optional<NodeId>& excluded) {
    return holder_of(session, label, {{property, value}}, excluded);
}

// Checks one property being set on an existing node, under each of the node's labels that declares
// it unique. `node` is passed on as the excluded holder, and the first clash found ends the check.
ExecResult<void> check_unique_on_set(WriterSession& session, const Labels& labels,
                                     const std::string& property, const Value& value,
                                     const NodeId& node) {
    // A null holds no value, so it never clashes (as composite keys skip incomplete keys).
    if (value.is_null()) return {};
    for (const auto& label : labels) {
        const LabelDef* def = label_def(session, label);
        if (def == nullptr) continue;
        bool unique = std::any_of(def->properties.begin(), def->properties.end(), [&](const auto& p) {
            return p.name == property && p.unique;
        });
        if (!unique) continue;
        // KORVEL_TRY hands a lookup failure to the caller, so the condition tests only whether
        // some other node holds the value.
        if (KORVEL_TRY(find_unique_holder(session, label, property, value, node))) {
            return err(constraint(label + "." + property + " = " + value_literal(value) +
                                  " already held by another node (unique constraint)"));
        }
    }
    return {};
}

// Works in two passes: the first gathers the complete keys from the schema, the second looks each
// one up. `map` has to hold the node's full set of properties, not just the changed ones, because
// a key is built from all of its parts.
ExecResult<void> check_composite_unique(WriterSession& session, const Labels& labels,
                                        const Keys& keys, const PropertyMap& map,
                                        const std::optional<NodeId>& excluded) {
    struct Entry {
        std::string label;
        KeyPairs pairs;
    };
    std::vector<Entry> entries;
    for (const auto& c : schema_of(session).constraints) {
        // Constraints on a single property are left out here; this check covers keys of two or
        // more properties.
        if (c.properties.size() < 2 || !among(labels, c.label)) continue;
        // With `keys` given, a constraint is checked only if the write touches at least one of its
        // properties. For a constraint on (a, b), keys {b} leads to a check with a taken from
        // `map`, while keys {c} skips it. Without `keys`, every constraint on the labels is
        // considered.
        if (keys && std::none_of(c.properties.begin(), c.properties.end(),
                                 [&](const auto& p) { return among(*keys, p); })) {
            continue;
        }
        Entry e{c.label, {}};
        for (const auto& name : c.properties) {
            auto v = map.find(name);
            if (v == map.end() || v->second.is_null()) break;
            e.pairs.emplace_back(name, v->second);
        }
        // A missing or null part stopped the loop early, leaving fewer pairs than properties (say
        // 1 of 2), so an incomplete key is dropped and never clashes.
        if (e.pairs.size() == c.properties.size()) entries.push_back(std::move(e));
    }
    for (const auto& e : entries) {
        if (!KORVEL_TRY(holder_of(session, e.label, e.pairs, excluded))) continue;
        std::string text = "(";
        for (size_t i = 0; i < e.pairs.size(); ++i) {
            if (i > 0) text += ", ";
            text += e.pairs[i].first + " = " + value_literal(e.pairs[i].second);
        }
        return err(constraint(text + ") already exists (composite unique constraint on " + e.label +
                              ")"));
    }
    return {};
}

// Expects the properties as they will stand after the write, since an absent property counts as a
// violation just as a null one does. The two cases differ only in their message.
ExecResult<void> check_not_null(const WriterSession& session, const Labels& labels,
                                const PropertyMap& map) {
    for (const auto& label : labels) {
        const LabelDef* def = label_def(session, label);
        if (def == nullptr) continue;
        for (const auto& p : def->properties) {
            if (p.nullable) continue;
            auto v = map.find(p.name);
            if (v == map.end()) {
                return err(constraint(label + "." + p.name +
                                      " is declared NOT NULL but is missing (not-null constraint)"));
            }
            if (v->second.is_null()) {
                return err(constraint(label + "." + p.name +
                                      " is declared NOT NULL but was set to null (not-null constraint)"));
            }
        }
    }
    return {};
}

// Returns the first label, in the order of `labels`, that declares the property NOT NULL, so a
// caller learns which label imposes the rule; nullopt means none does.
std::optional<std::string> not_null_declaring_label(const WriterSession& session,
                                                    const Labels& labels,
                                                    const std::string& property) {
    for (const auto& label : labels) {
        const LabelDef* def = label_def(session, label);
        if (def == nullptr) continue;
        for (const auto& p : def->properties) {
            if (p.name == property && !p.nullable) return label;
        }
    }
    return std::nullopt;
}

// Checks each vector index on the node's labels and may rewrite `map`: a list that passes is
// replaced by a float vector. An absent or null property passes, and `keys`, when given, limits
// the check to the properties it names.
ExecResult<void> check_vector_index_value(const WriterSession& session, const Labels& labels,
                                          PropertyMap& map, const Keys& keys) {
    for (const auto& d : session.manifest_state().manifest.vector_indexes) {
        if (!among(labels, d.label)) continue;
        if (keys && !among(*keys, d.property)) continue;
        auto it = map.find(d.property);
        if (it == map.end() || it->second.is_null()) continue;
        const std::string what = d.label + "." + d.property;
        const Value& v = it->second;
        // SIZE_MAX in `dim` marks a value that is no numeric vector; it is turned into its own
        // error before the dimensions are compared.
        size_t dim = 0;
        bool finite = true;
        std::vector<float> as_floats;
        if (const auto* f = v.get_if<std::vector<float>>()) {
            dim = f->size();
            finite = std::all_of(f->begin(), f->end(), [](float x) { return std::isfinite(x); });
        } else if (const auto* q = v.get_if<Int8Vector>()) {
            // The codes are integers, so `finite` can stay true without a look at them.
            dim = q->codes.size();
        } else if (const auto* list = v.get_if<ValueList>()) {
            dim = list->size();
            for (const auto& e : *list) {
                if (const auto* i = e.get_if<int64_t>()) {
                    as_floats.push_back(static_cast<float>(*i));
                } else if (const auto* x = e.get_if<double>()) {
                    if (!std::isfinite(*x)) finite = false;
                    as_floats.push_back(static_cast<float>(*x));
                } else {
                    // A single element that is neither an integer nor a double disqualifies the
                    // whole list. The partly filled `as_floats` is never used, because the
                    // SIZE_MAX test below returns first.
                    dim = SIZE_MAX;
                    break;
                }
            }
        } else {
            dim = SIZE_MAX;
        }
        if (dim == SIZE_MAX) {
            return err(constraint(what + " must be a numeric vector for index `" + d.name +
                                  "` (dimension constraint)"));
        }
        // The length must match exactly: for an index declared with 3 dimensions, the list [1,
        // 2.5] gives dim 2 and is refused. This comes before the finiteness test, so a vector with
        // both faults reports its dimension.
        if (dim != d.dim) {
            return err(constraint(what + " embedding has dim " + std::to_string(dim) +
                                  " but vector index `" + d.name + "` declares " +
                                  std::to_string(d.dim) + " (dimension constraint)"));
        }
        if (!finite) {
            return err(constraint(what +
                                  " embedding contains a non-finite component (NaN or infinity) "
                                  "for vector index `" +
                                  d.name + "`"));
        }
        // For an index of 2 dimensions, the list [1, 2.5] becomes the float vector (1.0, 2.5). `v`
        // refers to the same value that is overwritten here, so its kind has to be read before the
        // assignment. A later index on the same property then takes the float branch above.
        if (v.kind() == Value::Kind::List) it->second = Value::vec(std::move(as_floats));
    }
    return {};
}

}  // namespace korvel::writer
