// SET: v.key = e, v = e, v += e and v:Labels, one item at a time. Each item that changes an entity
// stages its complete new record and refreshes every binding of it in the row, so later items,
// operators and RETURN see the new state.
#include "query/exec/expr/evaluate.h"
#include "query/exec/writer/storable.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

// The pointer leads into `row`, so it holds just until the row is changed or moved. A target bound
// to null is refused like any other value that is neither node nor relationship.
ExecResult<RuntimeValue*> set_target(Row& row, const Var& variable) {
    RuntimeValue* bound = variable.find(row);
    if (bound == nullptr) return err(runtime("SET target `" + variable.name() + "` is not bound"));
    auto kind = bound->kind();
    if (kind != RuntimeValue::Kind::Node && kind != RuntimeValue::Kind::Rel) {
        return err(runtime("SET target `" + variable.name() + "` must be a Node or Relationship, got " +
                           std::string(bound->type_name())));
    }
    return bound;
}

// Stages the node with `stored` and refreshes its bindings.
ExecResult<void> restage_node(WriterSession& session, Row& row, const NodeValue& node,
                              const Labels& labels, PropertyMap stored) {
    // The runtime form is derived before `stored` is moved into the staging call. The row is
    // refreshed after staging has succeeded.
    RuntimeMap props = runtime_properties(stored);
    KORVEL_TRY(stage_node_write(session, labels, node.id, std::move(stored)));
    refresh_node(row, NodeValue{node.id, labels, std::move(props), false});
    return {};
}

// Nodes pass the uniqueness, NOT NULL and vector checks before anything is staged; relationships
// go from conversion straight to staging.
ExecResult<Row> set_property(Row row, const plan::SetProperty& item, const Var& variable,
                             WriterSession& session, const Params& params) {
    // Evaluated against the row as earlier items left it: with v.n at 4, SET v.n = v.n + 1 stores
    // 5, and a following item reads 5.
    RuntimeValue value = KORVEL_TRY(expr::evaluate(item.value, row, params));
    auto converted = to_storable_value(value, item.value);
    if (!converted) return err(runtime(std::move(converted).error()));
    Value stored = std::move(converted).value();
    RuntimeValue* target = KORVEL_TRY(set_target(row, variable));
    if (auto* n = std::get_if<NodeValue>(&target->variant())) {
        // Read in place: the row changes only once every check has passed.
        const NodeValue& node = *n;
        KORVEL_TRY(check_unique_on_set(session, node.labels, item.key, stored, node.id));
        // Setting null counts as removing the value, so it is refused when one of the node's
        // labels declares the property NOT NULL.
        if (stored.is_null()) {
            if (auto label = not_null_declaring_label(session, node.labels, item.key)) {
                return err(constraint(*label + "." + item.key +
                                      " is declared NOT NULL and cannot be set to null "
                                      "(not-null constraint)"));
            }
        }
        PropertyMap map = KORVEL_TRY(check_round_trip(node.properties));
        // The new value has to be in `map` before the composite and vector checks, which get the
        // node's complete future properties together with the one key being written.
        map.insert_or_assign(item.key, std::move(stored));
        const Keys keys = std::vector<std::string>{item.key};
        KORVEL_TRY(check_composite_unique(session, node.labels, keys, map, node.id));
        KORVEL_TRY(check_vector_index_value(session, node.labels, map, keys));
        // The other properties round-trip unchanged, so only the written one (which the vector
        // check may have turned into a vector) is converted back.
        NodeValue fresh{node.id, node.labels, std::move(n->properties)};
        fresh.properties.insert_or_assign(item.key, RuntimeValue::from_value(map.at(item.key)));
        // `map` is moved away here, so the written value has to be read back from it beforehand.
        KORVEL_TRY(stage_node_write(session, fresh.labels, fresh.id, std::move(map)));
        refresh_node(row, fresh);
        return row;
    }
    // A copy, because refresh_relationship rewrites the row's bindings while this value is in use.
    RelValue rel = *target->get_if<RelValue>();
    PropertyMap map = KORVEL_TRY(check_round_trip(rel.properties));
    map.insert_or_assign(item.key, std::move(stored));
    KORVEL_TRY(stage_edge_write(session, rel.edge_type, rel.src, rel.dst, std::move(map)));
    rel.properties.insert_or_assign(item.key, std::move(value));
    refresh_relationship(row, rel);
    return row;
}

// v = e (replace) and v += e.
ExecResult<Row> set_properties(const Var& variable, Row row, const cypher::Expr& e,
                               WriterSession& session, const Params& params, bool replace) {
    // The right-hand side is evaluated before the target is looked at, so v = v works on a
    // separate value and not on properties being replaced.
    RuntimeValue value = KORVEL_TRY(expr::evaluate(e, row, params));
    RuntimeMap entries;
    if (value.is_null()) {
        // `v += null` changes nothing and stages nothing. `v = null` goes on with no entries and
        // so clears the properties, subject to the checks below.
        if (!replace) return row;
    } else if (auto* m = std::get_if<RuntimeMap>(&value.variant())) {
        entries = std::move(*m);
    } else if (auto* n = std::get_if<NodeValue>(&value.variant())) {
        entries = std::move(n->properties);
    } else if (auto* r = std::get_if<RelValue>(&value.variant())) {
        entries = std::move(r->properties);
    } else {
        return err(runtime("SET " + variable.name() + (replace ? " =" : " +=") +
                           " requires a map, node, or relationship, got " +
                           std::string(value.type_name())));
    }
    RuntimeValue* target = KORVEL_TRY(set_target(row, variable));
    const RuntimeMap& current = target->kind() == RuntimeValue::Kind::Node
                                    ? target->get_if<NodeValue>()->properties
                                    : target->get_if<RelValue>()->properties;
    // Starting from {a: 1, b: 2} and applying {b: null, c: 3}, += gives {a: 1, c: 3} and = gives
    // {c: 3}. A null entry removes its key in both forms.
    RuntimeMap next = replace ? RuntimeMap() : current;
    std::vector<std::string> keys;
    for (auto& [key, v] : entries) {
        keys.push_back(key);
        if (v.is_null()) {
            next.erase(key);
        } else {
            next.insert_or_assign(key, std::move(v));
        }
    }
    // The whole new map is converted before the first staging call, so one value that cannot be
    // stored rejects the item as a whole.
    PropertyMap stored = KORVEL_TRY(check_round_trip(next));
    if (const auto* r = target->get_if<RelValue>()) {
        RelValue rel = *r;
        KORVEL_TRY(stage_edge_write(session, rel.edge_type, rel.src, rel.dst, std::move(stored)));
        rel.properties = std::move(next);
        refresh_relationship(row, rel);
        return row;
    }
    // Copied out of the row, because restage_node refreshes the row's bindings while it still
    // holds references to this node and its labels.
    const NodeValue node = *target->get_if<NodeValue>();
    for (const auto& key : keys) {
        auto v = stored.find(key);
        // Keys removed by a null entry are missing from `stored` and have no value to test for
        // uniqueness.
        if (v != stored.end()) KORVEL_TRY(check_unique_on_set(session, node.labels, key, v->second, node.id));
    }
    const Keys item_keys = keys;
    KORVEL_TRY(check_composite_unique(session, node.labels, item_keys, stored, node.id));
    // This check gets no key list: `v = {c: 3}` also drops properties it does not name, and one of
    // those may be NOT NULL.
    KORVEL_TRY(check_not_null(session, node.labels, stored));
    KORVEL_TRY(check_vector_index_value(session, node.labels, stored, item_keys));
    KORVEL_TRY(restage_node(session, row, node, node.labels, std::move(stored)));
    return row;
}

ExecResult<Row> add_labels(Row row, const plan::AddLabels& item, const Var& variable,
                           WriterSession& session) {
    const RuntimeValue* bound = variable.find(row);
    if (bound == nullptr || bound->kind() != RuntimeValue::Kind::Node) {
        return err(runtime("SET " + item.variable + ":Label target must be a Node, got " +
                           binding_debug(row, variable)));
    }
    // A copy for the same reason as in set_properties: the refresh changes the binding that
    // `bound` points to.
    const NodeValue node = *bound->get_if<NodeValue>();
    Labels extended = node.labels;
    Labels added;
    for (const auto& l : item.labels) {
        // Searching `extended` catches labels the node already has and repeats within the item:
        // for a node with A, adding B, A, B leaves `added` as just B.
        if (std::find(extended.begin(), extended.end(), l) != extended.end()) continue;
        extended.push_back(l);
        added.push_back(l);
    }
    extended = label_set(extended);
    PropertyMap stored = KORVEL_TRY(check_round_trip(node.properties));
    // Constraints of the labels the node already had were checked when it got them.
    KORVEL_TRY(check_not_null(session, added, stored));
    KORVEL_TRY(check_vector_index_value(session, added, stored, std::nullopt));
    // A new label brings its constraints to properties the node already has, so each stored
    // property is tested against the added labels. For the same reason the vector and composite
    // checks get nullopt instead of a key list.
    for (const auto& [key, v] : stored) KORVEL_TRY(check_unique_on_set(session, added, key, v, node.id));
    KORVEL_TRY(check_composite_unique(session, added, std::nullopt, stored, node.id));
    // Reached even when `added` is empty; the node is then staged again with its existing labels.
    KORVEL_TRY(restage_node(session, row, node, extended, std::move(stored)));
    return row;
}

// AddLabels is taken as the remaining case, so a new kind of item needs its own branch above;
// without one, std::get would throw.
ExecResult<Row> apply_item(Row row, const plan::PlanSetItem& item, const Var& variable,
                           WriterSession& session, const Params& params) {
    if (const auto* p = std::get_if<plan::SetProperty>(&item)) {
        return set_property(std::move(row), *p, variable, session, params);
    }
    if (const auto* r = std::get_if<plan::ReplaceProperties>(&item)) {
        return set_properties(variable, std::move(row), r->value, session, params, true);
    }
    if (const auto* m = std::get_if<plan::MergeProperties>(&item)) {
        return set_properties(variable, std::move(row), m->value, session, params, false);
    }
    return add_labels(std::move(row), std::get<plan::AddLabels>(item), variable, session);
}

}  // namespace

// Resolves the variables on each call. MERGE uses the overload below with variables resolved
// beforehand.
ExecResult<Row> set(const SetItems& items, WriterSession& session, const Params& params, Row row) {
    return set(items, set_vars(items), session, params, std::move(row));
}

// `vars[i]` belongs to `items[i]`, so both lists need the same length and order. An error stops at
// the failing item, and what earlier items staged stays in the session.
ExecResult<Row> set(const SetItems& items, const ItemVars& vars, WriterSession& session,
                    const Params& params, Row row) {
    for (size_t i = 0; i < items.size(); ++i) {
        // Tested before each item and not once up front, since the items can have different
        // targets.
        KORVEL_TRY(check_not_deleted(row, vars[i], session));
        row = KORVEL_TRY(apply_item(std::move(row), items[i], vars[i], session, params));
    }
    return row;
}

// The same loop without the deleted check, so it is for callers that already know their targets
// still exist.
ExecResult<Row> set_current(const SetItems& items, const ItemVars& vars, WriterSession& session,
                            const Params& params, Row row) {
    for (size_t i = 0; i < items.size(); ++i)
        row = KORVEL_TRY(apply_item(std::move(row), items[i], vars[i], session, params));
    return row;
}

}  // namespace korvel::writer
